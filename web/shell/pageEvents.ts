// The page's own events: features that must not know each other (the chat, the
// changes panel, the prompt box, the task list, the sign-in) tell each other
// things through window events declared here, once each, with the type of what
// they carry. A listener gets the payload already checked: an event dispatched
// with a detail of the wrong shape does not reach it.

import { isObject } from '../client/json';

/** Live statistics of a run ("git-diff:stats"), with the thread they belong to. */
export type LiveDiffStats = { threadId?: string } & Record<string, unknown>;

export interface PageEvent<T> {
  readonly name: string;
  /** Dispatches the event on `target` (the window by default). */
  emit(...args: T extends undefined ? [detail?: undefined, target?: EventTarget] : [detail: T, target?: EventTarget]): void;
  /** Calls `handler` with each payload that reaches `target`; returns the unsubscribe. */
  on(handler: (detail: T) => void, target?: EventTarget): () => void;
}

/** `read` turns what an event carries into the payload, or null when it is not one. */
function pageEvent<T>(name: string, read: (detail: unknown) => T | null): PageEvent<T> {
  return {
    name,
    emit(detail?: T, target: EventTarget = window) {
      target.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
    },
    on(handler, target = window) {
      const listener = (event: Event) => {
        const payload = read(event instanceof CustomEvent ? (event.detail as unknown) : undefined);
        if (payload !== null) handler(payload);
      };
      target.addEventListener(name, listener);
      return () => target.removeEventListener(name, listener);
    },
  };
}

const signal = (name: string) => pageEvent<undefined>(name, () => undefined);

/** The changes and background work of a task are stale (a run ended, a message was sent). */
export const changesRefreshEvent = signal('changes:refresh');

/** A run reported its diff statistics. */
export const gitDiffStatsEvent = pageEvent<LiveDiffStats>('git-diff:stats', (detail) => {
  if (!isObject(detail)) return null;
  const { threadId } = detail;
  return threadId === undefined || typeof threadId === 'string' ? (detail as LiveDiffStats) : null;
});

/**
 * The two events by which a task's workspace changes reach the changes panel: the chat sends
 * them, the workspace listens.
 */
export const workspaceChangeEvents = { gitDiffStats: gitDiffStatsEvent, changesRefresh: changesRefreshEvent } as const;

/** Text for the prompt box that is shown (the diff view's review comments): a text or `{ text }`, not empty. */
export const prefillComposerEvent = pageEvent<string>('git-review:prefill-composer', (detail) => {
  const text = typeof detail === 'string' ? detail : isObject(detail) && typeof detail.text === 'string' ? detail.text : '';
  return text === '' ? null : text;
});

/** The task list should be fetched again now. */
export const threadsRefreshEvent = signal('merrowfeld-code:threads-refresh');

/** The service answered 401: the user is signed out. */
export const unauthorizedEvent = signal('auth:unauthorized');
