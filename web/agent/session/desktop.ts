// The background-task list of the page's tasks, for the shell's task panel.
// The store answers at once; the operations (and the agent client under them)
// load with their first use, so the page's start-up code stays small.

import type { BackgroundTaskSource } from '../../shell';
import { backgroundTaskSource, backgroundTasksStore, tasksOf } from './backgroundTasks';

const source = () => import('./deps').then(({ taskChatDeps }) => backgroundTaskSource(taskChatDeps().background));

export const desktopBackgroundTasks: BackgroundTaskSource = {
  tasksOf: (threadId) => tasksOf(backgroundTasksStore.getState(), threadId),
  subscribe: (listener) => backgroundTasksStore.subscribe(listener),
  reload: async (threadId) => (await source()).reload(threadId),
  readOutput: async (threadId, taskId) => (await source()).readOutput(threadId, taskId),
  stop: async (threadId, taskId) => (await source()).stop(threadId, taskId),
};
