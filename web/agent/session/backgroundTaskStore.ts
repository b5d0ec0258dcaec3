// The background tasks kept per thread, apart from their operations: the shell's task panel
// reads this store from the page's start, the operations (and the agent client under them) load
// with their first use.

import { createStore, useStore } from 'zustand';
import { resetAtSessionEnd, type BackgroundTask } from '../../shell';

/** By start time, earliest first. */
export const byStart = (a: BackgroundTask, b: BackgroundTask) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0);

export interface BackgroundTasksState {
  byThread: Record<string, Record<string, BackgroundTask>>;
  waiting: Record<string, number>;
  setWaiting(threadId: string, count: number): void;
  replace(threadId: string, tasks: readonly BackgroundTask[]): void;
  upsert(threadId: string, task: BackgroundTask): void;
}

export const backgroundTasksStore = resetAtSessionEnd(createStore<BackgroundTasksState>()((set, get) => ({
  byThread: {},
  waiting: {},
  setWaiting(threadId, count) {
    if (get().waiting[threadId] === count) return;
    set((state) => ({ waiting: { ...state.waiting, [threadId]: count } }));
  },
  replace(threadId, tasks) {
    set((state) => ({ byThread: { ...state.byThread, [threadId]: Object.fromEntries(tasks.map((task) => [task.taskId, task])) } }));
  },
  upsert(threadId, task) {
    set((state) => ({ byThread: { ...state.byThread, [threadId]: { ...state.byThread[threadId], [task.taskId]: task } } }));
  },
})), (store) => store.setState({ byThread: {}, waiting: {} }));

export function useBackgroundTasksStore<T>(selector: (state: BackgroundTasksState) => T): T {
  return useStore(backgroundTasksStore, selector);
}

const sortedCache = new WeakMap<Record<string, BackgroundTask>, readonly BackgroundTask[]>();
const NO_TASKS: readonly BackgroundTask[] = Object.freeze([]);

/** A thread's tasks by start time; the same array until they change. */
export function tasksOf(state: BackgroundTasksState, threadId: string): readonly BackgroundTask[] {
  const tasks = state.byThread[threadId];
  if (!tasks) return NO_TASKS;
  let sorted = sortedCache.get(tasks);
  if (!sorted) {
    sorted = Object.values(tasks).sort(byStart);
    sortedCache.set(tasks, sorted);
  }
  return sorted;
}

