// Text put into the prompt box from elsewhere on the page (the diff view's review comments), as
// one window event, so the two features need not know each other.

export const PREFILL_COMPOSER_EVENT = 'git-review:prefill-composer';

/** Sends `text` to the prompt box that is shown. */
export function prefillComposer(text: string): void {
  window.dispatchEvent(new CustomEvent(PREFILL_COMPOSER_EVENT, { detail: text }));
}

/** Calls `handler` with each non-empty text sent to the prompt box (a text, or `{ text }`); returns the unsubscribe. */
export function onPrefillComposer(handler: (text: string) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    const text = typeof detail === 'string' ? detail : typeof (detail as { text?: unknown } | null)?.text === 'string' ? (detail as { text: string }).text : '';
    if (text !== '') handler(text);
  };
  window.addEventListener(PREFILL_COMPOSER_EVENT, listener);
  return () => window.removeEventListener(PREFILL_COMPOSER_EVENT, listener);
}
