import { createContext, useContext } from 'react';

export type BackgroundTaskStatus = 'running' | 'waiting' | 'completed' | 'failed' | 'stopped';

/** Work an agent run left running: a background sub-agent or shell command. */
export interface BackgroundTask {
  taskId: string;
  kind: 'command' | 'subagent';
  title: string;
  status: BackgroundTaskStatus;
  detail?: string | null;
  activity?: string | null;
  threadId?: string;
  outputFile?: string;
  startedAt: string;
  endedAt?: string | null;
  recentSteps?: string[];
  filesChanged?: string[];
}

/** A command's output, as much as was asked for (its last characters when truncated). */
export type TaskOutput = { available: true; text: string; bytes: number; truncated: boolean } | { available: false };

/** At most this many characters of a task's output are asked for. */
export const OUTPUT_MAX_CHARS = 65_536;

/**
 * Where the background list gets its data: the agent side's per-task store of
 * background tasks and its operations on them. The app wires it with
 * `BackgroundTasksProvider`.
 */
export interface BackgroundTasksSource {
  /** Calls `onChange` after every change of the store; returns the unsubscriber. */
  subscribe(onChange: () => void): () => void;
  /** The tasks of one thread by id; the same object until they change; undefined before anything is known. */
  threadTasks(threadId: string): Readonly<Record<string, BackgroundTask>> | undefined;
  /** Replaces the thread's tasks. */
  replace(threadId: string, tasks: readonly BackgroundTask[]): void;
  /** The thread's tasks, by start time. */
  fetchBackgroundTasks(threadId: string): Promise<BackgroundTask[]>;
  /** A task's output (at most `OUTPUT_MAX_CHARS`); an aborted signal abandons the read. */
  readBackgroundOutput(threadId: string, taskId: string, signal?: AbortSignal): Promise<TaskOutput>;
  /** Stops a task; fails with a message the panel shows. */
  stopBackground(threadId: string, taskId: string): Promise<unknown>;
}

export const BackgroundTasksContext = createContext<BackgroundTasksSource | null>(null);

/** The wired source, or null when the app offers no background tasks. */
export const useBackgroundTasksSource = (): BackgroundTasksSource | null => useContext(BackgroundTasksContext);

export const isActiveTask = (task: Pick<BackgroundTask, 'status'>) => task.status === 'running' || task.status === 'waiting';

/** Ordered by start time (as text, which ISO times sort by). */
export function byStartedAt(tasks: Iterable<BackgroundTask>): BackgroundTask[] {
  return [...tasks].sort((a, b) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0));
}
