import { createStore, useStore } from 'zustand';
import { resetAtSessionEnd } from '../session';

export interface TaskListStatus {
  /** Whether the service has tasks beyond the first page; null until the first page arrived. */
  hasMore: boolean | null;
  /** The last full refresh failed before any had succeeded. */
  firstLoadFailed: boolean;
}

/** What the sidebar needs to know about the first page beyond the tasks themselves. */
export const taskListStatus = resetAtSessionEnd(createStore<TaskListStatus>()(() => ({ hasMore: null, firstLoadFailed: false })), (store) =>
  store.setState({ hasMore: null, firstLoadFailed: false }),
);

export function useTaskListStatus<T>(selector: (state: TaskListStatus) => T): T {
  return useStore(taskListStatus, selector);
}
