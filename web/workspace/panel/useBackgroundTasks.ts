import { useCallback, useEffect, useState } from 'react';
import { changesRefreshEvent, useBackgroundTaskList, useShellSlots, useThreadsStore } from '../../shell';
import { isActiveTask, type BackgroundTask } from './backgroundTasks';

/** While something runs, the list is reloaded this often. */
export const BACKGROUND_POLL_MS = 60_000;

const LOAD_FAILED = 'Could not load background tasks.';
const STOP_FAILED = 'Could not stop the task.';
const ACTIVE_THREAD_STATUSES = new Set(['pending', 'running', 'busy', 'streaming']);

export interface BackgroundTasksState {
  /** The thread's tasks by start time; null until anything is known of them. */
  tasks: readonly BackgroundTask[] | null;
  error: string | null;
  loading: boolean;
  stopping: ReadonlySet<string>;
  stopErrors: Readonly<Record<string, string>>;
  refresh(): Promise<void>;
  stop(taskId: string): Promise<void>;
}

function errorMessage(error: unknown): string | null {
  if (error instanceof Error && error.message !== '') return error.message;
  if (typeof error === 'string' && error !== '') return error;
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return null;
}

/**
 * A thread's background work, reloaded while `active`: at once, after every
 * "changes:refresh" window event, and every minute while the thread or one of
 * its tasks is active.
 */
export function useBackgroundTasks(threadId: string | null, active: boolean): BackgroundTasksState {
  const source = useShellSlots().backgroundTasks;
  const list = useBackgroundTaskList(source, threadId);
  // The thread whose list has been loaded at least once (an empty list is then an answer).
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const tasks = list.length > 0 || (threadId !== null && loadedFor === threadId) ? list : null;
  const threadStatus = useThreadsStore((state) =>
    threadId ? state.threads.find((thread) => thread.id === threadId)?.status : undefined,
  );
  const [error, setError] = useState<{ threadId: string | null; text: string } | null>(null);
  const [loading, setLoading] = useState(false);
  const [stopping, setStopping] = useState<ReadonlySet<string>>(() => new Set());
  const [stopErrors, setStopErrors] = useState<Readonly<Record<string, string>>>({});

  const load = useCallback((): Promise<void> => {
    if (!threadId) return Promise.resolve();
    return source.reload(threadId).then(
      () => {
        setLoadedFor(threadId);
        setError((shown) => (shown?.threadId === threadId ? null : shown));
      },
      () => setError({ threadId, text: LOAD_FAILED }),
    );
  }, [source, threadId]);

  useEffect(() => {
    if (!active || !threadId) return undefined;
    void load();
    return changesRefreshEvent.on(() => void load());
  }, [active, threadId, load]);

  const threadActive = ACTIVE_THREAD_STATUSES.has((threadStatus ?? '').toLowerCase());
  const polling = threadActive || (tasks ?? []).some(isActiveTask);
  useEffect(() => {
    if (!active || !threadId || !polling) return undefined;
    const timer = setInterval(() => void load(), BACKGROUND_POLL_MS);
    return () => clearInterval(timer);
  }, [active, threadId, polling, load]);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      await load();
    } finally {
      setLoading(false);
    }
  }, [load]);

  const stop = useCallback(
    async (taskId: string) => {
      if (!threadId) return;
      setStopping((set) => new Set(set).add(taskId));
      setStopErrors((errors) => Object.fromEntries(Object.entries(errors).filter(([id]) => id !== taskId)));
      try {
        await source.stop(threadId, taskId);
      } catch (failure) {
        const text = errorMessage(failure) ?? STOP_FAILED;
        setStopErrors((errors) => ({ ...errors, [taskId]: text }));
      }
      setStopping((set) => {
        const next = new Set(set);
        next.delete(taskId);
        return next;
      });
      await load();
    },
    [source, threadId, load],
  );

  return {
    tasks,
    error: error && error.threadId === threadId ? error.text : null,
    loading,
    stopping,
    stopErrors,
    refresh,
    stop,
  };
}
