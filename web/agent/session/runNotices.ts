// Run notices of the desktop application: an approval is waiting, a run
// finished, a run failed. Sent through the host's `notify_run`, which shows a
// desktop notification when the window is not focused.

import { useEffect, useRef } from 'react';
import { RUN_CANCELLED } from './errors';

export type RunNotice =
  | { kind: 'approval-needed'; threadId: string; title?: string }
  | { kind: 'run-finished'; threadId: string; title?: string }
  | { kind: 'run-failed'; threadId: string; title?: string; detail: string };

export interface NoticeInput {
  threadId: string | null;
  title?: string | undefined;
  isLoading: boolean;
  /** The pending approval, if any. */
  interrupt: { interruptId?: string } | undefined;
  error: { message: string } | null;
}

/**
 * Decides the notices of one view: none before the run was seen loading; one
 * "approval-needed" per interrupt; at the end of a run "run-finished" or
 * "run-failed", none for a cancelled run. The end of a run resumed after an
 * approval is notified too.
 */
export function createRunNoticeTracker() {
  let seenLoading = false;
  let wasLoading = false;
  let notified: string | null = null;

  return function update(input: NoticeInput): RunNotice | null {
    if (input.isLoading) seenLoading = true;
    const pending = input.interrupt ? (input.interrupt.interruptId ?? 'pending') : null;
    const stopped = wasLoading && !input.isLoading;
    let notice: RunNotice | null = null;
    if (seenLoading && input.threadId) {
      const base = { threadId: input.threadId, ...(input.title ? { title: input.title } : {}) };
      if (pending !== null && pending !== notified) {
        notice = { kind: 'approval-needed', ...base };
        notified = pending;
      } else if (pending === null && stopped) {
        if (!input.error) notice = { kind: 'run-finished', ...base };
        else if (input.error.message !== RUN_CANCELLED) notice = { kind: 'run-failed', ...base, detail: input.error.message };
      }
    }
    if (pending === null) notified = null;
    if (stopped) seenLoading = pending !== null;
    wasLoading = input.isLoading;
    return notice;
  };
}

/** Sends the view's run notices through `notify` (the platform's `notifyRun`, when it has one). */
export function useRunNotices(input: NoticeInput, notify: ((notice: RunNotice) => void) | undefined): void {
  const tracker = useRef<ReturnType<typeof createRunNoticeTracker> | null>(null);
  const { threadId, title, isLoading, interrupt, error } = input;
  useEffect(() => {
    tracker.current ??= createRunNoticeTracker();
    const notice = tracker.current({ threadId, title, isLoading, interrupt, error });
    if (notice && notify) notify(notice);
  }, [threadId, title, isLoading, interrupt, error, notify]);
}
