import type { ReactNode } from 'react';
import { vi } from 'vitest';
import { placeholderSlots, ShellSlotsProvider, type ShellSlots } from '../../shell';
import type { BackgroundOutput, BackgroundTask, BackgroundTaskSource } from './backgroundTasks';

const byStart = (a: BackgroundTask, b: BackgroundTask) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0);

/**
 * A background-task source over an in-memory store, as the agent side keeps
 * it: `put` stands for run events, `listed` for what the service lists.
 */
export function memoryBackgroundSource(initial: Record<string, BackgroundTask[]> = {}) {
  const kept = new Map<string, readonly BackgroundTask[]>();
  const listed = new Map<string, BackgroundTask[]>(Object.entries(initial));
  const listeners = new Set<() => void>();
  const put = (threadId: string, tasks: readonly BackgroundTask[]) => {
    kept.set(threadId, [...tasks].sort(byStart));
    for (const listener of [...listeners]) listener();
  };
  for (const [threadId, tasks] of Object.entries(initial)) put(threadId, tasks);
  const none: readonly BackgroundTask[] = [];
  const source = {
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    tasksOf: (threadId: string) => kept.get(threadId) ?? none,
    reload: vi.fn<BackgroundTaskSource['reload']>(async (threadId) => {
      const tasks = listed.get(threadId) ?? [];
      put(threadId, tasks);
      return kept.get(threadId) ?? none;
    }),
    readOutput: vi.fn<BackgroundTaskSource['readOutput']>(
      async (): Promise<BackgroundOutput> => ({ available: true, text: '', bytes: 0, truncated: false }),
    ),
    stop: vi.fn<BackgroundTaskSource['stop']>(async () => {}),
  } satisfies BackgroundTaskSource;
  return {
    source,
    put,
    /** What the next reload of the thread lists. */
    list(threadId: string, tasks: BackgroundTask[]) {
      listed.set(threadId, tasks);
    },
  };
}

export function slotsWith(patch: Partial<ShellSlots>): ShellSlots {
  return { ...placeholderSlots, ...patch };
}

export function withSource(source: BackgroundTaskSource) {
  const slots = slotsWith({ backgroundTasks: source });
  return function Wrapper({ children }: { children: ReactNode }) {
    return <ShellSlotsProvider slots={slots}>{children}</ShellSlotsProvider>;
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
    detail: null,
    startedAt: `2026-12-15T10:00:${String(counter % 60).padStart(2, '0')}.000Z`,
    endedAt: null,
    ...patch,
  };
}
