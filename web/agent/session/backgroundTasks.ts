// Background work a run left running (sub-agents and shell commands), kept
// per task: fed by run events and by explicit reloads, with the operations the
// task screen needs (list, read output, stop, continue).

import { useEffect, useMemo } from 'react';
import type { BackgroundOutput, BackgroundTask, BackgroundTaskSource, BackgroundTaskStatus } from '../../shell';
import type { Agent } from '../../client/agent';
import type { UIMessage } from '../../client/messages';
import type { BackgroundTask as LibraryTask } from '../../client/types';
import { runtimeOfThread } from '../../client/transport';
import { backgroundTasksStore, byStart, tasksOf, useBackgroundTasksStore } from './backgroundTaskStore';
import type { SessionFactories } from './factories';
import { isObject, type Json, textOf } from '../../shell';

export { backgroundTasksStore, tasksOf, useBackgroundTasksStore, type BackgroundTasksState } from './backgroundTaskStore';

export const STATUSES: readonly BackgroundTaskStatus[] = ['running', 'waiting', 'completed', 'failed', 'stopped'];
export const OUTPUT_MAX_CHARS = 65_536;

export const isActiveTask = (task: Pick<BackgroundTask, 'status'>) => task.status === 'running' || task.status === 'waiting';

const GENERAL_PURPOSE = /^general[-_]purpose:\s?/i;

/** A title without the general-purpose agent's prefix; the task id when nothing is left. */
export function cleanTitle(title: string | undefined, taskId: string): string {
  const cleaned = (title ?? '').replace(GENERAL_PURPOSE, '');
  return cleaned.trim() === '' ? taskId : cleaned;
}


const texts = (value: unknown): string[] | undefined =>
  Array.isArray(value) && value.every((item) => typeof item === 'string') ? (value as string[]) : undefined;

/** Copies the optional members that have the right types. */
function withOptional(task: BackgroundTask, record: Json): BackgroundTask {
  const out = { ...task };
  const threadId = textOf(record.threadId);
  if (threadId !== undefined) out.threadId = threadId;
  const outputFile = textOf(record.outputFile);
  if (outputFile !== undefined) out.outputFile = outputFile;
  if (typeof record.activity === 'string' || record.activity === null) out.activity = record.activity;
  const steps = texts(record.recentSteps);
  if (steps) out.recentSteps = steps;
  const files = texts(record.filesChanged);
  if (files) out.filesChanged = files;
  return out;
}

/** The task of a "background.task" event, or null when the payload is not one. */
export function taskFromEvent(payload: unknown): BackgroundTask | null {
  const record = isObject(payload) && isObject(payload.task) ? payload.task : undefined;
  if (!record) return null;
  const taskId = textOf(record.taskId);
  const startedAt = textOf(record.startedAt);
  const status = record.status as BackgroundTaskStatus;
  if (taskId === undefined || startedAt === undefined || !STATUSES.includes(status)) return null;
  return withOptional(
    {
      kind: record.kind === 'subagent' ? 'subagent' : 'command',
      taskId,
      title: cleanTitle(textOf(record.title), taskId),
      status,
      detail: textOf(record.detail) ?? null,
      startedAt,
      endedAt: textOf(record.endedAt) ?? null,
    },
    record,
  );
}

/** The waiting count of a "background.waiting" event, or null. */
export function waitingFromEvent(payload: unknown): number | null {
  const count = isObject(payload) ? payload.count : undefined;
  return typeof count === 'number' && Number.isFinite(count) && count >= 0 ? count : null;
}

/** A library record (the cloud's or the local runtime's) in the store's form. */
export function fromLibrary(record: LibraryTask): BackgroundTask {
  const exit = record.kind === 'shell' && (record.status === 'completed' || record.status === 'failed') && record.exitCode !== null ? `exit ${record.exitCode}` : null;
  const task: BackgroundTask = {
    kind: record.kind === 'subagent' ? 'subagent' : 'command',
    taskId: record.id,
    title: cleanTitle(record.title, record.id),
    status: record.status,
    detail: record.detail ?? exit,
    startedAt: record.startedAt ?? '',
    endedAt: record.endedAt ?? null,
  };
  if (record.taskThreadId) task.threadId = record.taskThreadId;
  if (record.outputFile !== null) task.outputFile = record.outputFile;
  if (record.activity !== undefined) task.activity = record.activity;
  if (record.recentSteps !== undefined) task.recentSteps = record.recentSteps;
  if (record.filesChanged !== undefined) task.filesChanged = record.filesChanged;
  return task;
}

// ---------------------------------------------------------------------------
// Operations, each through a short-lived agent of the thread

export const OUTPUT_FAILED = 'Could not read the output.';
export const CONTINUE_FAILED = 'Could not continue. Try again.';
export const NOTHING_WAITING = 'No background updates are waiting.';
export const STOP_FAILED = 'Could not stop the task. Try again.';
export const ALREADY_ENDED = 'The task already ended.';

const messageOr = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export function createBackgroundOperations(factories: () => SessionFactories) {
  const withAgent = <T>(threadId: string, work: (agent: Agent) => Promise<T>) => {
    const all = factories();
    return (runtimeOfThread(threadId) === 'local' ? all.local : all.cloud).with(threadId, work);
  };

  const operations = {
    fetchBackgroundTasks: async (threadId: string): Promise<BackgroundTask[]> =>
      (await withAgent(threadId, (agent) => agent.backgroundTasks())).map(fromLibrary).sort(byStart),

    async readBackgroundOutput(threadId: string, taskId: string): Promise<BackgroundOutput> {
      try {
        const output = await withAgent(threadId, (agent) => agent.backgroundTaskOutput(taskId, { maxChars: OUTPUT_MAX_CHARS }));
        if (!output.available) return { available: false };
        return { available: true, text: output.text, bytes: new TextEncoder().encode(output.text).length, truncated: output.truncated };
      } catch (error) {
        throw new Error(messageOr(error, OUTPUT_FAILED), { cause: error });
      }
    },

    fetchBackgroundWaiting: (threadId: string): Promise<number> => withAgent(threadId, (agent) => agent.backgroundWaiting()),

    async continueBackgroundWork(threadId: string): Promise<void> {
      let continued: boolean;
      try {
        continued = await withAgent(threadId, (agent) => agent.continueBackground());
      } catch (error) {
        throw new Error(messageOr(error, CONTINUE_FAILED), { cause: error });
      }
      if (!continued) throw new Error(NOTHING_WAITING);
    },

    async stopBackground(threadId: string, taskId: string): Promise<void> {
      let stopped: boolean;
      try {
        stopped = await withAgent(threadId, (agent) => agent.stopBackgroundTask(taskId));
      } catch (error) {
        throw new Error(messageOr(error, STOP_FAILED), { cause: error });
      }
      if (!stopped) throw new Error(ALREADY_ENDED);
    },

    /** Stops the task; on any failure the list is read again (empty when that fails too) and handed on. */
    async stopOrRefresh(threadId: string, taskId: string, setTasks: (tasks: BackgroundTask[]) => void): Promise<void> {
      try {
        await operations.stopBackground(threadId, taskId);
      } catch {
        setTasks(await operations.fetchBackgroundTasks(threadId).catch(() => []));
      }
    },

    /** After the session follows a thread again: its tasks and waiting count, failures ignored. */
    async refreshBackground(threadId: string): Promise<void> {
      const store = backgroundTasksStore.getState();
      await Promise.all([
        operations.fetchBackgroundTasks(threadId).then((tasks) => store.replace(threadId, tasks)),
        operations.fetchBackgroundWaiting(threadId).then((count) => store.setWaiting(threadId, count)),
      ]).catch(() => undefined);
    },
  };
  return operations;
}

export type BackgroundOperations = ReturnType<typeof createBackgroundOperations>;

/** The shell's background-task list source over the store and the operations. */
export function backgroundTaskSource(operations: BackgroundOperations): BackgroundTaskSource {
  return {
    tasksOf: (threadId) => tasksOf(backgroundTasksStore.getState(), threadId),
    subscribe: (listener) => backgroundTasksStore.subscribe(listener),
    async reload(threadId) {
      const tasks = await operations.fetchBackgroundTasks(threadId);
      backgroundTasksStore.getState().replace(threadId, tasks);
      return tasksOf(backgroundTasksStore.getState(), threadId);
    },
    readOutput: (threadId, taskId) => operations.readBackgroundOutput(threadId, taskId),
    stop: (threadId, taskId) => operations.stopBackground(threadId, taskId),
  };
}

const EMPTY_MAP: ReadonlyMap<string, BackgroundTask> = new Map();

/**
 * The thread's tasks by id. When the transcript shows a background task being
 * started and the store has none for the thread, the list is fetched once.
 */
export function useThreadBackgroundTasks(
  threadId: string | null,
  messages: readonly UIMessage[],
  operations: BackgroundOperations,
  hasBackgroundStart: (messages: readonly UIMessage[]) => boolean,
): ReadonlyMap<string, BackgroundTask> {
  const tasks = useBackgroundTasksStore((state) => (threadId === null ? undefined : state.byThread[threadId]));
  const started = useMemo(() => hasBackgroundStart(messages), [hasBackgroundStart, messages]);
  useEffect(() => {
    if (threadId === null || tasks !== undefined || !started) return;
    let abandoned = false;
    operations
      .fetchBackgroundTasks(threadId)
      .then((list) => {
        if (!abandoned) backgroundTasksStore.getState().replace(threadId, list);
      })
      .catch(() => undefined);
    return () => {
      abandoned = true;
    };
  }, [threadId, tasks, started, operations]);
  return useMemo(() => (tasks ? new Map(Object.entries(tasks)) : EMPTY_MAP), [tasks]);
}
