import type { BackgroundTask } from '../../shell';

export type { BackgroundOutput, BackgroundTask, BackgroundTaskSource, BackgroundTaskStatus } from '../../shell';

export const isActiveTask = (task: Pick<BackgroundTask, 'status'>) => task.status === 'running' || task.status === 'waiting';
