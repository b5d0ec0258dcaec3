// The task panel beside a task's chat, with its tabs and the background work list.
export { TaskPanel } from './TaskPanel';
export { BackgroundTasksPanel } from './BackgroundTasksPanel';
export { useTaskPanelTabStore } from './tabStore';
export { useBackgroundTasks } from './useBackgroundTasks';
export { useTaskOutput } from './useTaskOutput';
