import { isAxiosError } from 'axios';
import { createStore, useStore } from 'zustand';
import { apiErrorMessage } from '../api/apiClient';
import { taskListApi, type TaskListApi } from '../api/taskListApi';
import { threadsStore } from '../api/threadsStore';
import { isLocalTaskId, type TaskRow } from '../api/taskRow';
import { resetAtSessionEnd } from '../session';

/** The sidebar's error line (rename, pin, archive, unarchive). */
export const taskErrorStore = resetAtSessionEnd(createStore<{ error: string | null }>()(() => ({ error: null })), (store) => store.setState({ error: null }));

export function useTaskError(): string | null {
  return useStore(taskErrorStore, (state) => state.error);
}

export function dismissTaskError(): void {
  taskErrorStore.setState({ error: null });
}

type Verb = 'archived' | 'renamed' | 'pinned' | 'unarchived';

export function taskErrorText(verb: Verb, failure: unknown): string {
  return `The task could not be ${verb}. ${apiErrorMessage(failure)}`.trim();
}

function report(verb: Verb, failure: unknown): void {
  taskErrorStore.setState({ error: taskErrorText(verb, failure) });
}

/** Puts back a task's title and pin state as they were. */
function restore(before: TaskRow): void {
  threadsStore().setState((state) => ({
    threads: state.threads.map((task) => {
      if (task.id !== before.id) return task;
      const next: TaskRow = { ...task, title: before.title };
      if (before.untitled) next.untitled = true;
      else delete next.untitled;
      if (before.pinned) next.pinned = true;
      else delete next.pinned;
      return next;
    }),
  }));
}

const current = (id: string) => threadsStore().getState().threads.find((task) => task.id === id);

export function createTaskActions(api: Pick<TaskListApi, 'updateTask' | 'deleteTask'> = taskListApi) {
  async function patchOptimistically(id: string, patch: { title: string } | { pinned: boolean }, verb: 'renamed' | 'pinned'): Promise<void> {
    const before = current(id);
    if (!before) return;
    threadsStore().getState().patchThread(id, patch);
    try {
      await api.updateTask(id, patch);
    } catch (failure) {
      restore(before);
      report(verb, failure);
    }
  }

  return {
    /** Optimistic: the store changes first; a failure puts the old title and pin state back. */
    rename: (id: string, title: string) => patchOptimistically(id, { title }, 'renamed'),
    setPinned: (id: string, pinned: boolean) => patchOptimistically(id, { pinned }, 'pinned'),

    async archive(id: string): Promise<void> {
      const before = current(id);
      if (!before) return;
      threadsStore().getState().patchThread(id, { archived: true });
      try {
        await api.updateTask(id, { archived: true });
      } catch (failure) {
        threadsStore().getState().appendThreads([before]);
        report('archived', failure);
      }
    },

    /** Returns true when the task is back in the main list. */
    async unarchive(task: TaskRow): Promise<boolean> {
      try {
        await api.updateTask(task.id, { archived: false });
      } catch (failure) {
        report('unarchived', failure);
        return false;
      }
      const back: TaskRow = { ...task };
      delete back.archived;
      threadsStore().getState().appendThreads([back]);
      return true;
    },

    deleteTask: (id: string) => api.deleteTask(id),
  };
}

export type TaskActions = ReturnType<typeof createTaskActions>;
export const taskActions: TaskActions = createTaskActions();

export const AGENT_BUSY_TEXT = 'This task is still running. Stop it, then delete it.';
export const DELETE_FAILED_TEXT = 'The task could not be deleted.';

/** The service's error code of a failed call ({"error":{"code"}} or {"code"}). */
export function errorCode(failure: unknown): string | null {
  const data: unknown = isAxiosError(failure) ? failure.response?.data : (failure as { code?: unknown } | null);
  if (typeof data !== 'object' || data === null) return null;
  const body = data as { code?: unknown; error?: unknown };
  if (typeof body.error === 'object' && body.error !== null) {
    const code = (body.error as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return typeof body.code === 'string' ? body.code : null;
}

export function deleteFailureText(failure: unknown): string {
  return errorCode(failure) === 'agent_busy' ? AGENT_BUSY_TEXT : DELETE_FAILED_TEXT;
}

/** The link "Copy link" copies: the page's address with only the task's id as query; none outside http(s) or for local tasks. */
export function taskLink(id: string, href: string = window.location.href): string | null {
  if (isLocalTaskId(id)) return null;
  const url = new URL(href);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  url.search = `?threadId=${encodeURIComponent(id)}`;
  url.hash = '';
  return url.toString();
}
