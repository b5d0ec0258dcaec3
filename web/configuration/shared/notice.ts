/** A transient message in the corner of a screen. */
export interface Notice {
  tone: 'success' | 'error';
  message: string;
}

export const NOTICE_MS = 4000;

/**
 * Holds one notice at a time and hides it `ms` after it is shown; a newer
 * notice replaces the older one and starts its own time.
 */
export function createNoticeSlot(publish: (notice: Notice | null) => void, ms = NOTICE_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const clear = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  return {
    show(notice: Notice) {
      clear();
      publish(notice);
      timer = setTimeout(() => {
        timer = undefined;
        publish(null);
      }, ms);
    },
    dismiss() {
      clear();
      publish(null);
    },
    dispose: clear,
  };
}
