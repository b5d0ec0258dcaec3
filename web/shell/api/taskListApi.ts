import type { AxiosInstance } from 'axios';
import { getPlatform } from '../platform';
import { resetAtSessionEnd, thisSession } from '../session';
import { apiClient } from './apiClient';
import { apiRoutes, type ApiRoutes } from './apiRoutes';
import type { LocalTaskLibrary } from './localTaskLibrary';
import { byUpdatedDesc, isLocalTaskId, normalizeCloudTask, normalizeLocalTask, type TaskRow } from './taskRow';

export interface TaskPage {
  items: TaskRow[];
  hasMore: boolean;
  nextOffset: number;
}

export interface TaskPatch {
  title?: string;
  pinned?: boolean;
  archived?: boolean;
}

export type TaskStatuses = Map<string, { status: string; title?: string }>;

export const LOCAL_CHANGE_UNAVAILABLE = 'Local tasks can only be changed in the desktop app';
export const LOCAL_DELETE_UNAVAILABLE = 'Local tasks can only be deleted in the desktop app';
const STATUS_BATCH = 50;
const LOCAL_LIMIT = 200;

export interface TaskListDeps {
  client: () => AxiosInstance;
  routes: ApiRoutes;
  library: () => LocalTaskLibrary | undefined;
}

type ThreadsAnswer = { threads?: unknown[]; nextCursor?: string | null };

/** Rows that cannot be read (no text id, say) are left out with a warning; the rest still list. */
export function normaliseRows(raws: readonly unknown[], normalise: (raw: unknown) => TaskRow): TaskRow[] {
  const rows: TaskRow[] = [];
  for (const raw of raws) {
    try {
      rows.push(normalise(raw));
    } catch (error) {
      console.warn('A task could not be read and is left out of the list', error);
    }
  }
  return rows;
}
type StatusAnswer = { threads?: { id: string; status?: string; title?: string | null }[] };

export function createTaskListApi(deps: TaskListDeps) {
  // Cursor per offset, for active and for archived tasks: the signed-in account's, forgotten with
  // its session.
  const cursors = { active: new Map<number, string>(), archived: new Map<number, string>() };

  async function cloudPage(offset: number, limit: number, archived: boolean): Promise<TaskPage> {
    const table = archived ? cursors.archived : cursors.active;
    const cursor = offset === 0 ? undefined : table.get(offset);
    if (offset !== 0 && cursor === undefined) return { items: [], hasMore: false, nextOffset: offset };
    const params: Record<string, string | number> = { limit: Math.min(limit, 100) };
    if (cursor !== undefined) params.cursor = cursor;
    if (archived) params.archived = 'true';
    const inSession = thisSession();
    const { data } = await deps.client().get<ThreadsAnswer>(deps.routes.threads, { params });
    const items = normaliseRows(Array.isArray(data.threads) ? data.threads : [], normalizeCloudTask);
    const nextOffset = offset + items.length;
    // A page asked for in a session that has ended since leads to the old account's next page.
    if (data.nextCursor && inSession()) table.set(nextOffset, data.nextCursor);
    return { items, hasMore: Boolean(data.nextCursor), nextOffset };
  }

  async function localTasks(archived: boolean): Promise<TaskRow[]> {
    const library = deps.library();
    if (!library) return [];
    try {
      const { threads } = await library.list({ limit: LOCAL_LIMIT, archived });
      return normaliseRows(threads, normalizeLocalTask);
    } catch (error) {
      console.warn('Local tasks could not be listed', error);
      return [];
    }
  }

  return {
    /** Forgets the cursors of the pages seen (the end of a session). */
    forgetCursors(): void {
      cursors.active.clear();
      cursors.archived.clear();
    },

    async listTasks(offset = 0, limit = 100, archived = false): Promise<TaskPage> {
      const [page, local] = await Promise.all([cloudPage(offset, limit, archived), offset === 0 ? localTasks(archived) : []]);
      if (local.length === 0) return page;
      return { ...page, items: [...page.items, ...local].sort(byUpdatedDesc) };
    },

    async updateTask(id: string, patch: TaskPatch): Promise<unknown> {
      if (isLocalTaskId(id)) {
        const library = deps.library();
        if (!library) throw new Error(LOCAL_CHANGE_UNAVAILABLE);
        return library.update(id, { ...patch });
      }
      return (await deps.client().patch<unknown>(deps.routes.thread(id), patch)).data;
    },

    async deleteTask(id: string): Promise<unknown> {
      if (isLocalTaskId(id)) {
        const library = deps.library();
        if (!library) throw new Error(LOCAL_DELETE_UNAVAILABLE);
        return library.delete(id);
      }
      return (await deps.client().delete<unknown>(deps.routes.thread(id))).data;
    },

    async fetchTaskStatuses(ids: string[]): Promise<TaskStatuses> {
      const result: TaskStatuses = new Map();
      const cloud = ids.filter((id) => !isLocalTaskId(id));
      const local = ids.filter(isLocalTaskId);
      for (let at = 0; at < cloud.length; at += STATUS_BATCH) {
        const batch = cloud.slice(at, at + STATUS_BATCH);
        const { data } = await deps.client().post<StatusAnswer>(deps.routes.threadStatus, { ids: batch });
        for (const thread of data.threads ?? []) {
          const entry: { status: string; title?: string } = { status: thread.status ?? '' };
          if (thread.title && thread.title !== 'New session') entry.title = thread.title;
          result.set(thread.id, entry);
        }
      }
      const library = deps.library();
      if (local.length > 0 && library) {
        const wanted = new Set(local);
        const { threads } = await library.list({ limit: LOCAL_LIMIT });
        for (const row of normaliseRows(threads, normalizeLocalTask)) {
          if (!wanted.has(row.id)) continue;
          result.set(row.id, row.untitled ? { status: row.status } : { status: row.status, title: row.title });
        }
      }
      return result;
    },
  };
}

export type TaskListApi = ReturnType<typeof createTaskListApi>;

// The next account pages through its own tasks, never from the last one's cursors.
export const taskListApi: TaskListApi = resetAtSessionEnd(
  createTaskListApi({
    client: () => apiClient,
    routes: apiRoutes,
    library: () => getPlatform().localRuns?.library,
  }),
  (api) => api.forgetCursors(),
);
