import { useEffect } from 'react';
import type { StoreApi } from 'zustand';
import type { TaskListApi, TaskPage } from '../api/taskListApi';
import { taskListApi } from '../api/taskListApi';
import { threadsStore, type ThreadsState } from '../api/threadsStore';
import type { TaskRow } from '../api/taskRow';
import { taskListStatus, type TaskListStatus } from './listStatus';
import { isPolledStatus } from './status';
import { threadsRefreshEvent } from '../pageEvents';
import { onSessionEnd, thisSession } from '../session';
import { markStartup } from '../startupMarks';

export const POLL_MIN_MS = 3_000;
export const POLL_MAX_MS = 15_000;
export const FULL_REFRESH_MS = 300_000;
export const FOCUS_REFRESH_AGE_MS = 30_000;
export const POLL_MAX_IDS = 50;
export const PAGE_SIZE = 100;
export const THREADS_REFRESH_EVENT = threadsRefreshEvent.name;

// The first page, asked for as soon as the host says a user is signed in (beside the profile's
// request, before the layout's code has loaded), for the poller's first full refresh to take.
// A page asked for longer ago than this, or through another API, is left unused.
export const FIRST_PAGE_FRESH_MS = 10_000;
let firstPage: { api: PollerDeps['api']; at: number; inSession: () => boolean; page: Promise<TaskPage> } | null = null;

/** Asks for the first page now; a later sign-in asks again, so a page never outlives its session. */
export function prefetchFirstPage(api: PollerDeps['api'] = taskListApi, now: () => number = Date.now): void {
  markStartup('task-list-requested');
  const page = api.listTasks(0, PAGE_SIZE);
  page.catch(() => undefined);  // the poller's refresh reports a failure, if it takes this page
  firstPage = { api, at: now(), inSession: thisSession(), page };
}

/** The prefetched first page for `api`, once, while it is fresh. */
function takeFirstPage(api: PollerDeps['api'], now: () => number): Promise<TaskPage> | null {
  const taken = firstPage;
  firstPage = null;
  if (!taken || taken.api !== api || now() - taken.at > FIRST_PAGE_FRESH_MS || !taken.inSession()) return null;
  return taken.page;
}

export interface PollerDeps {
  store: StoreApi<ThreadsState>;
  api: Pick<TaskListApi, 'listTasks' | 'fetchTaskStatuses'>;
  status?: StoreApi<TaskListStatus>;
  win?: Window;
  now?: () => number;
}

/** The ids the status poll asks for: active tasks, without the one the chat follows live, at most 50. */
export function polledIds(state: Pick<ThreadsState, 'threads' | 'liveStreamThreadId'>): string[] {
  const ids: string[] = [];
  for (const task of state.threads) {
    if (ids.length === POLL_MAX_IDS) break;
    if (task.id !== state.liveStreamThreadId && isPolledStatus(task.status)) ids.push(task.id);
  }
  return ids;
}

/**
 * Keeps task statuses fresh: full refreshes of the first page on start, every
 * five minutes, on focus, "online" and the refresh event; status polls of the
 * active tasks every 3 s, doubling up to 15 s while nothing changes.
 * Failures are swallowed; the schedule tries again.
 */
export function createTaskListPoller({ store, api, status = taskListStatus, win = window, now = Date.now }: PollerDeps) {
  const doc = win.document;
  let interval = POLL_MIN_MS;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let fullTimer: ReturnType<typeof setInterval> | null = null;
  let polling = false;
  let refreshing: { inSession: () => boolean; done: Promise<void> } | null = null;
  let lastFull = Number.NEGATIVE_INFINITY;
  let everLoaded = false;
  let stopped = false;
  let activeKey = '';

  // The refresh under way, for the session it was asked in: one asked in a later session does not
  // wait for it (its page is dropped) but asks again.
  function fullRefresh(): Promise<void> {
    if (refreshing?.inSession()) return refreshing.done;
    if (doc.hidden || stopped) return Promise.resolve();
    const inSession = thisSession();
    const entry: { inSession: () => boolean; done: Promise<void> } = { inSession, done: Promise.resolve() };
    refreshing = entry;
    entry.done = (async () => {
      // A page asked for in a session that has ended since is that account's, not the next one's.
      const current = () => !stopped && inSession();
      try {
        const prefetched = everLoaded ? null : takeFirstPage(api, now);
        if (!prefetched) markStartup('task-list-requested');
        const page = await (prefetched ?? api.listTasks(0, PAGE_SIZE));
        markStartup('task-list-answered');
        if (!current()) return;
        store.getState().refreshThreads(page.items);
        lastFull = now();
        everLoaded = true;
        status.setState({ hasMore: page.hasMore, firstLoadFailed: false });
      } catch {
        if (!everLoaded && current()) status.setState({ firstLoadFailed: true });
      } finally {
        if (refreshing === entry) refreshing = null;
      }
    })();
    return entry.done;
  }

  async function poll(): Promise<boolean> {
    const ids = polledIds(store.getState());
    if (ids.length === 0) return false;
    const answers = await api.fetchTaskStatuses(ids);
    let changed = false;
    let needFull = false;
    const byId = new Map<string, TaskRow>(store.getState().threads.map((task) => [task.id, task]));
    for (const id of ids) {
      const answer = answers.get(id);
      const task = byId.get(id);
      if (!task) continue;
      if (!answer) {
        needFull = true;
        continue;
      }
      if (answer.title !== undefined && answer.title !== task.title) needFull = true;
      if (answer.status === task.status) continue;
      if (!isPolledStatus(answer.status)) {
        needFull = true;
        continue;
      }
      if (!task.localStreaming) {
        store.getState().setThreadServerStatus(id, answer.status);
        changed = true;
      }
    }
    if (needFull) {
      await fullRefresh();
      changed = true;
    }
    return changed;
  }

  function cancelPoll(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function schedule(reset = false): void {
    if (reset) interval = POLL_MIN_MS;
    cancelPoll();
    if (stopped || doc.hidden || polling || polledIds(store.getState()).length === 0) return;
    timer = setTimeout(() => {
      timer = null;
      polling = true;
      poll().then(
        (changed) => finishPoll(changed),
        () => finishPoll(false),
      );
    }, interval);
  }

  function finishPoll(changed: boolean): void {
    polling = false;
    interval = changed ? POLL_MIN_MS : Math.min(interval * 2, POLL_MAX_MS);
    schedule();
  }

  const refreshAndReset = () => {
    void fullRefresh().then(() => schedule(true));
  };
  const onFocus = () => {
    if (now() - lastFull >= FOCUS_REFRESH_AGE_MS) refreshAndReset();
    else schedule(true);
  };
  const onVisibility = () => {
    if (doc.hidden) cancelPoll();
    else onFocus();
  };

  function start(): () => void {
    activeKey = polledIds(store.getState()).join('\n');
    const unsubscribe = store.subscribe((state) => {
      const key = polledIds(state).join('\n');
      if (key === activeKey) return;
      activeKey = key;
      if (!polling) schedule(true);
    });
    const offRefresh = threadsRefreshEvent.on(refreshAndReset, win);
    win.addEventListener('online', refreshAndReset);
    win.addEventListener('focus', onFocus);
    doc.addEventListener('visibilitychange', onVisibility);
    fullTimer = setInterval(refreshAndReset, FULL_REFRESH_MS);
    // The session ended while the list is still shown (the host has not answered the sign-out
    // yet, or it failed): the store has forgotten its tasks, so the first page is asked for again.
    const offSessionEnd = onSessionEnd(() => {
      everLoaded = false;
      refreshAndReset();
    });
    refreshAndReset();
    return () => {
      stopped = true;
      offSessionEnd();
      cancelPoll();
      if (fullTimer !== null) clearInterval(fullTimer);
      unsubscribe();
      offRefresh();
      win.removeEventListener('online', refreshAndReset);
      win.removeEventListener('focus', onFocus);
      doc.removeEventListener('visibilitychange', onVisibility);
    };
  }

  return { start, fullRefresh, poll, schedule, get interval() { return interval; } };
}

/**
 * "Try again" after a failed first load: the poller asks for the page, so that an answer of a
 * session that has ended meanwhile is dropped like any of its own.
 */
export function retryFirstLoad(status: StoreApi<TaskListStatus> = taskListStatus, win: Window = window): void {
  status.setState({ firstLoadFailed: false });
  threadsRefreshEvent.emit(undefined, win);
}

/** Runs the poller while mounted (the layout mounts it once). */
export function TaskListPoller({ api = taskListApi }: { api?: PollerDeps['api'] }) {
  useEffect(() => createTaskListPoller({ store: threadsStore(), api }).start(), [api]);
  return null;
}
