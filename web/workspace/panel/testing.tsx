import type { ReactNode } from 'react';
import { vi } from 'vitest';
import { BackgroundTasksContext, type BackgroundTask, type BackgroundTasksSource, type TaskOutput } from './backgroundTasks';

/** A background-task source over an in-memory store, with spies for its operations. */
export function memoryBackgroundSource(initial: Record<string, BackgroundTask[]> = {}) {
  const byThread = new Map<string, Readonly<Record<string, BackgroundTask>>>();
  const listeners = new Set<() => void>();
  const put = (threadId: string, tasks: readonly BackgroundTask[]) => {
    byThread.set(threadId, Object.fromEntries(tasks.map((task) => [task.taskId, task])));
    for (const listener of [...listeners]) listener();
  };
  for (const [threadId, tasks] of Object.entries(initial)) put(threadId, tasks);
  const source = {
    subscribe(onChange: () => void) {
      listeners.add(onChange);
      return () => listeners.delete(onChange);
    },
    threadTasks: (threadId: string) => byThread.get(threadId),
    replace: vi.fn(put),
    fetchBackgroundTasks: vi.fn<BackgroundTasksSource['fetchBackgroundTasks']>(async (threadId) =>
      Object.values(byThread.get(threadId) ?? {}),
    ),
    readBackgroundOutput: vi.fn<BackgroundTasksSource['readBackgroundOutput']>(
      async (): Promise<TaskOutput> => ({ available: true, text: '', bytes: 0, truncated: false }),
    ),
    stopBackground: vi.fn<BackgroundTasksSource['stopBackground']>(async () => true),
  } satisfies BackgroundTasksSource;
  return { source, put };
}

export function withSource(source: BackgroundTasksSource) {
  return function Wrapper({ children }: { children: ReactNode }) {
    return <BackgroundTasksContext.Provider value={source}>{children}</BackgroundTasksContext.Provider>;
  };
}

let counter = 0;
export function task(patch: Partial<BackgroundTask> = {}): BackgroundTask {
  counter += 1;
  return {
    taskId: `task-${String(counter)}`,
    kind: 'command',
    title: `npm test ${String(counter)}`,
    status: 'completed',
    startedAt: `2026-12-15T10:00:${String(counter % 60).padStart(2, '0')}.000Z`,
    ...patch,
  };
}
