import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand';
import { createThreadsStore } from '../api/threadsStore';
import type { TaskRow } from '../api/taskRow';
import type { TaskStatuses } from '../api/taskListApi';
import type { TaskListStatus } from './listStatus';
import { resetSessionState } from '../session';
import { createTaskListPoller, retryFirstLoad, FIRST_PAGE_FRESH_MS, polledIds, prefetchFirstPage, THREADS_REFRESH_EVENT } from './poller';

const row = (id: string, status: string, patch: Partial<TaskRow> = {}): TaskRow => ({ id, title: id, updatedAt: '2026-01-01T00:00:00Z', status, ...patch });

let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
});
afterEach(() => vi.useRealTimers());

function setup(first: TaskRow[], statuses: (ids: string[]) => TaskStatuses = () => new Map()) {
  const store = createThreadsStore({ win: window, now: () => Date.now() });
  const listTasks = vi.fn(async () => ({ items: first, hasMore: false, nextOffset: first.length }));
  const fetchTaskStatuses = vi.fn(async (ids: string[]) => statuses(ids));
  const status = createStore<TaskListStatus>()(() => ({ hasMore: null, firstLoadFailed: false }));
  const poller = createTaskListPoller({ store, api: { listTasks, fetchTaskStatuses }, status, win: window });
  const stop = poller.start();
  return { store, listTasks, fetchTaskStatuses, status, poller, stop };
}

/** The times (ms after start) at which statuses were asked, within `span`. */
async function pollTimes(fetch: ReturnType<typeof vi.fn>, span: number): Promise<number[]> {
  const start = Date.now();
  const times: number[] = [];
  let seen = fetch.mock.calls.length;
  for (let at = 0; at < span; at += 500) {
    await vi.advanceTimersByTimeAsync(500);
    if (fetch.mock.calls.length > seen) times.push(Date.now() - start);
    seen = fetch.mock.calls.length;
  }
  return times;
}

describe('TaskListPoller', () => {
  it('takes the first page asked for at sign-in, once, and only while it is fresh and from its own API', async () => {
    const prefetched = [row('early', 'completed')];
    const api = {
      listTasks: vi.fn(async () => ({ items: prefetched, hasMore: false, nextOffset: 1 })),
      fetchTaskStatuses: vi.fn(async () => new Map() as TaskStatuses),
    };
    const status = createStore<TaskListStatus>()(() => ({ hasMore: null, firstLoadFailed: false }));
    const cases = [
      { what: 'fresh, same API', api, age: 0, asked: 1 },
      { what: 'fresh, another API', api: { ...api }, age: 0, asked: 2 },
      { what: 'stale', api, age: FIRST_PAGE_FRESH_MS + 1, asked: 2 },
    ];
    for (const c of cases) {
      api.listTasks.mockClear();
      prefetchFirstPage(api);
      await vi.advanceTimersByTimeAsync(c.age);
      const store = createThreadsStore({ win: window, now: () => Date.now() });
      const stop = createTaskListPoller({ store, api: c.api, status, win: window }).start();
      await vi.advanceTimersByTimeAsync(0);
      // Both APIs share one listTasks: the prefetch's call, and the poller's own unless it took the page.
      expect(api.listTasks.mock.calls.length, c.what).toBe(c.asked);
      expect(store.getState().threads.map((t) => t.id), c.what).toEqual(['early']);
      stop();
    }
  });

  it('refreshes at start, then polls every 3 s doubling to 15 s while nothing changes', async () => {
    const { listTasks, fetchTaskStatuses, stop } = setup([row('a', 'running')], (ids) => new Map(ids.map((id) => [id, { status: 'running' }])));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledWith(0, 100);
    expect(await pollTimes(fetchTaskStatuses, 60_000)).toEqual([3000, 9000, 21000, 36000, 51000]);
    stop();
  });

  it('a change brings the interval back to 3 s; a finished status asks for a full refresh', async () => {
    let answer = 'running';
    const { store, listTasks, fetchTaskStatuses, stop } = setup([row('a', 'pending'), row('b', 'running')], (ids) =>
      new Map(ids.map((id) => [id, { status: id === 'a' ? answer : 'running' }])),
    );
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getState().threads.find((t) => t.id === 'a')?.status).toBe('running');
    expect(await pollTimes(fetchTaskStatuses, 3000)).toEqual([3000]);
    answer = 'completed';
    const before = listTasks.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(listTasks.mock.calls.length).toBe(before + 1);
    stop();
  });

  it('asks for at most 50 ids, never the task the chat follows live', () => {
    const threads = [row('live', 'running'), ...Array.from({ length: 60 }, (_, i) => row(`t${i}`, i % 2 ? 'busy' : 'STREAMING')), row('done', 'completed')];
    const ids = polledIds({ threads, liveStreamThreadId: 'live' });
    expect(ids).toHaveLength(50);
    expect(ids).not.toContain('live');
    expect(ids[0]).toBe('t0');
  });

  it('a missing answer or a changed title needs a full refresh; a locally streaming task keeps its status', async () => {
    const { store, listTasks, stop } = setup([row('a', 'running', { localStreaming: true }), row('b', 'running')], () =>
      new Map([['a', { status: 'busy' }]]),
    );
    await vi.advanceTimersByTimeAsync(0);
    const refreshes = listTasks.mock.calls.length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getState().threads.find((t) => t.id === 'a')?.status).toBe('running');
    expect(listTasks.mock.calls.length).toBe(refreshes + 1);
    stop();
  });

  it('hidden cancels the pending poll; visible acts as focus', async () => {
    const { listTasks, fetchTaskStatuses, stop } = setup([row('a', 'running')], (ids) => new Map(ids.map((id) => [id, { status: 'running' }])));
    await vi.advanceTimersByTimeAsync(1000);
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetchTaskStatuses).not.toHaveBeenCalled();
    // Back within 30 s of the last full refresh: only a reset schedule.
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(listTasks).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetchTaskStatuses).toHaveBeenCalledTimes(1);
    // A full refresh is skipped while hidden.
    hidden = true;
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledTimes(1);
    stop();
  });

  it('focus refreshes once the last full refresh is 30 s old; "online" and the refresh event always do', async () => {
    const { listTasks, stop } = setup([row('a', 'completed')]);
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledTimes(2);
    window.dispatchEvent(new Event('online'));
    // One that comes while a refresh runs shares it.
    window.dispatchEvent(new Event(THREADS_REFRESH_EVENT));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledTimes(3);
    window.dispatchEvent(new Event(THREADS_REFRESH_EVENT));
    await vi.advanceTimersByTimeAsync(0);
    expect(listTasks).toHaveBeenCalledTimes(4);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(listTasks).toHaveBeenCalledTimes(5);
    stop();
  });

  it('no active task, no poll; a new active task starts one at once with a reset interval', async () => {
    const { store, fetchTaskStatuses, stop } = setup([row('a', 'completed')], (ids) => new Map(ids.map((id) => [id, { status: 'running' }])));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fetchTaskStatuses).not.toHaveBeenCalled();
    store.getState().upsertThread(row('new', 'pending'));
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetchTaskStatuses).toHaveBeenCalledWith(['new']);
    stop();
  });

  it('a failing first load is reported until a refresh succeeds; failures never escape', async () => {
    const store = createThreadsStore({ win: window, now: () => Date.now() });
    const listTasks = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue({ items: [row('a', 'completed')], hasMore: true, nextOffset: 1 });
    const status = createStore<TaskListStatus>()(() => ({ hasMore: null, firstLoadFailed: false }));
    const stop = createTaskListPoller({ store, api: { listTasks, fetchTaskStatuses: vi.fn() }, status, win: window }).start();
    await vi.advanceTimersByTimeAsync(0);
    expect(status.getState()).toEqual({ hasMore: null, firstLoadFailed: true });
    expect(store.getState().initialLoadDone).toBe(false);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(status.getState()).toEqual({ hasMore: true, firstLoadFailed: false });
    expect(store.getState().initialLoadDone).toBe(true);
    stop();
  });

  describe('a session that ends while the list is shown (the sign-out not yet answered, or failed)', () => {
    function held() {
      const store = createThreadsStore({ win: window, now: () => Date.now() });
      const answers: { resolve(items: TaskRow[]): void; reject(error: Error): void }[] = [];
      const listTasks = vi.fn(
        () =>
          new Promise<{ items: TaskRow[]; hasMore: boolean; nextOffset: number }>((resolve, reject) =>
            answers.push({ resolve: (items) => resolve({ items, hasMore: false, nextOffset: items.length }), reject }),
          ),
      );
      const status = createStore<TaskListStatus>()(() => ({ hasMore: null, firstLoadFailed: false }));
      const stop = createTaskListPoller({ store, api: { listTasks, fetchTaskStatuses: vi.fn(async () => new Map() as TaskStatuses) }, status, win: window }).start();
      return { store, answers, listTasks, status, stop };
    }

    it('asks for the first page again at once, without waiting for the one asked before, whose page is dropped', async () => {
      const { store, answers, listTasks, stop } = held();
      await vi.advanceTimersByTimeAsync(0);
      resetSessionState();
      expect(listTasks).toHaveBeenCalledTimes(2);
      answers[1]?.resolve([row('again', 'completed')]);
      await vi.advanceTimersByTimeAsync(0);
      answers[0]?.resolve([row('before', 'completed')]);
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getState().threads.map((t) => t.id)).toEqual(['again']);
      stop();
    });

    it('a first load of the ended session that fails reports nothing', async () => {
      const { answers, status, stop } = held();
      await vi.advanceTimersByTimeAsync(0);
      resetSessionState();
      answers[0]?.reject(new Error('401'));
      await vi.advanceTimersByTimeAsync(0);
      expect(status.getState().firstLoadFailed).toBe(false);
      answers[1]?.reject(new Error('down'));
      await vi.advanceTimersByTimeAsync(0);
      expect(status.getState().firstLoadFailed).toBe(true);
      stop();
    });

    it('"Try again" after a failed first load asks through the poller: its answer for the ended session is dropped too', async () => {
      const { store, answers, listTasks, status, stop } = held();
      await vi.advanceTimersByTimeAsync(0);
      answers[0]?.reject(new Error('down'));
      await vi.advanceTimersByTimeAsync(0);
      expect(status.getState().firstLoadFailed).toBe(true);
      retryFirstLoad(status);
      expect(status.getState().firstLoadFailed).toBe(false);
      expect(listTasks).toHaveBeenCalledTimes(2);
      resetSessionState();
      answers[1]?.resolve([row('the ended account', 'completed')]);
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getState().threads).toEqual([]);
      answers[2]?.resolve([row('mine', 'completed')]);
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getState().threads.map((t) => t.id)).toEqual(['mine']);
      stop();
    });
  });
});
