import { createLocalTitleStore, type LocalTitleStore } from './localTitleStore';

/** The thread operations of the agent client's local transport that the task library uses. */
export interface LocalThreadTransport {
  listThreads(args: Record<string, unknown>): Promise<unknown>;
  getThread(id: string): Promise<unknown>;
  updateThread(id: string, patch: Record<string, unknown>): Promise<unknown>;
  deleteThread(id: string): Promise<unknown>;
  getTranscript(id: string, options?: Record<string, unknown>): Promise<unknown>;
  getGitDiff(id: string): Promise<unknown>;
}

export type LocalTransportFactory = (options: { local: { cwd: string } }) => Promise<LocalThreadTransport> | LocalThreadTransport;

export interface LocalTaskListOptions {
  limit?: number;
  cursor?: string;
  archived?: boolean;
}

export interface LocalTaskLibrary {
  /** Starts the local runtime now, so that the first list does not wait for its start; a failed start is tried again by the next use. */
  warm(): void;
  list(options?: LocalTaskListOptions): Promise<{ threads: unknown[]; nextCursor?: string | null }>;
  update(id: string, patch: Record<string, unknown>): Promise<unknown>;
  workspaceOf(id: string): Promise<string>;
  transcript(id: string, options?: Record<string, unknown>): Promise<unknown>;
  delete(id: string): Promise<unknown>;
  gitDiff(id: string): Promise<unknown>;
  setTitle(id: string, title: string): void;
  titleOf(id: string): string | undefined;
}

export const NO_FOLDER = 'This task has no folder';

type Thread = { id?: unknown; title?: unknown; workspace?: { cwd?: unknown } | null };

function cwdOf(thread: unknown): string | undefined {
  const cwd = (thread as Thread | null)?.workspace?.cwd;
  return typeof cwd === 'string' && cwd !== '' ? cwd : undefined;
}

function threadsOf(answer: unknown): { threads: unknown[]; nextCursor?: string | null } {
  if (Array.isArray(answer)) return { threads: answer };
  const value = (answer ?? {}) as { threads?: unknown; items?: unknown; nextCursor?: unknown };
  const list = Array.isArray(value.threads) ? value.threads : Array.isArray(value.items) ? value.items : [];
  return { threads: list, nextCursor: typeof value.nextCursor === 'string' ? value.nextCursor : null };
}

/** Local tasks, over the agent client's local transport rooted at the library folder. */
export function createLocalTaskLibrary(
  libraryDir: string,
  createTransport: LocalTransportFactory,
  titles: LocalTitleStore = createLocalTitleStore(),
): LocalTaskLibrary {
  let transport: Promise<LocalThreadTransport> | null = null;
  const folders = new Map<string, string>();

  function connect(): Promise<LocalThreadTransport> {
    transport ??= Promise.resolve()
      .then(() => createTransport({ local: { cwd: libraryDir } }))
      .catch((error: unknown) => {
        // Forget a failed start so the next use tries again.
        transport = null;
        throw error;
      });
    return transport;
  }

  function remember(thread: unknown): void {
    const id = (thread as Thread | null)?.id;
    const cwd = cwdOf(thread);
    if (typeof id === 'string' && cwd) folders.set(id, cwd);
  }

  function withTitle(thread: unknown): unknown {
    const id = (thread as Thread | null)?.id;
    const title = typeof id === 'string' ? titles.titleOf(id) : undefined;
    return title === undefined ? thread : { ...(thread as object), title };
  }

  return {
    warm() {
      connect().catch(() => undefined);
    },
    async list(options = {}) {
      const args: Record<string, unknown> = { runtime: 'local', limit: options.limit ?? 100 };
      if (options.cursor !== undefined) args.cursor = options.cursor;
      if (options.archived !== undefined) args.archived = options.archived;
      const answer = threadsOf(await (await connect()).listThreads(args));
      answer.threads.forEach(remember);
      return { ...answer, threads: answer.threads.map(withTitle) };
    },
    async update(id, patch) {
      const thread = await (await connect()).updateThread(id, patch);
      remember(thread);
      // The title store names local tasks in every list: a rename goes there too, or the next
      // list would bring the old title back.
      if (typeof patch.title === 'string') titles.setTitle(id, patch.title);
      return thread;
    },
    async workspaceOf(id) {
      const known = folders.get(id);
      if (known) return known;
      const cwd = cwdOf(await (await connect()).getThread(id));
      if (!cwd) throw new Error(NO_FOLDER);
      folders.set(id, cwd);
      return cwd;
    },
    transcript: async (id, options) => (await connect()).getTranscript(id, options),
    async delete(id) {
      const result = await (await connect()).deleteThread(id);
      folders.delete(id);
      titles.forget(id);
      return result;
    },
    gitDiff: async (id) => (await connect()).getGitDiff(id),
    setTitle: (id, title) => titles.setTitle(id, title),
    titleOf: (id) => titles.titleOf(id),
  };
}
