import type { AxiosInstance } from 'axios';
import { describe, expect, it, vi } from 'vitest';
import { createApiRoutes } from './apiRoutes';
import { createLocalTaskLibrary, NO_FOLDER, type LocalTaskLibrary, type LocalThreadTransport } from './localTaskLibrary';
import { createLocalTitleStore, LOCAL_TITLES_KEY, LOCAL_TITLES_LIMIT } from './localTitleStore';
import { normalizeCloudTask, normalizeLocalTask, UNTITLED_TASK, EPOCH_ISO } from './taskRow';
import { resetSessionState } from '../session';
import { createTaskListApi, LOCAL_CHANGE_UNAVAILABLE, LOCAL_DELETE_UNAVAILABLE, taskListApi } from './taskListApi';

const routes = createApiRoutes(() => ({ apiBaseUrl: 'https://a.test/api/', serverUrl: 'https://a.test/' }));

function client(pages: Record<string, { threads: unknown[]; nextCursor?: string }>) {
  const get = vi.fn(async (_url: string, config?: { params?: Record<string, unknown> }) => ({
    data: pages[String(config?.params?.cursor ?? 'first')] ?? { threads: [] },
  }));
  const post = vi.fn(async (_url: string, body: { ids: string[] }) => ({
    data: { threads: body.ids.map((id) => ({ id, status: 'done', title: id === 'c1' ? 'New session' : `T ${id}` })) },
  }));
  const patch = vi.fn(async () => ({ data: { ok: true } }));
  const del = vi.fn(async () => ({ data: null }));
  return { get, post, patch, delete: del } as unknown as AxiosInstance & Record<'get' | 'post' | 'patch' | 'delete', ReturnType<typeof vi.fn>>;
}

describe('normalising', () => {
  it.each([
    [{ id: 'c', title: 'New session', createdAt: '2026-01-02T00:00:00Z' }, { title: UNTITLED_TASK, untitled: true, updatedAt: '2026-01-02T00:00:00Z' }],
    [{ id: 'c', title: '' }, { title: UNTITLED_TASK, untitled: true, updatedAt: EPOCH_ISO }],
    [{ id: 'c', title: 'Fix', repositories: [{ path: 'org/repo' }], environment: { id: 'e', name: 'Env' } }, { title: 'Fix', repository: 'org/repo', environmentId: 'e', environmentName: 'Env' }],
    [{ id: 'c', repositories: ['org/r2'], pinned: true, archived: false }, { repository: 'org/r2', pinned: true }],
    [{ id: 'c', source: 'automation', automation: { id: 'a1', name: 'Nightly' } }, { automation: { id: 'a1', name: 'Nightly' } }],
  ])('cloud %j', (raw, expected) => {
    const task = normalizeCloudTask(raw);
    expect(task).toMatchObject(expected);
    expect(task).not.toHaveProperty('archived');
  });

  it('local task folder from the workspace', () => {
    expect(normalizeLocalTask({ id: 'local-1', title: ' ', workspace: { cwd: 'C:\\work\\proj' } })).toMatchObject({
      runtime: 'local',
      untitled: true,
      localFolder: { path: 'C:\\work\\proj', name: 'proj' },
    });
  });
});

function library(threads: unknown[]): LocalTaskLibrary & { list: ReturnType<typeof vi.fn> } {
  return {
    list: vi.fn(async () => ({ threads })),
    update: vi.fn(async () => ({})),
    delete: vi.fn(async () => null),
  } as unknown as LocalTaskLibrary & { list: ReturnType<typeof vi.fn> };
}

describe('taskListApi', () => {
  it('merges local tasks into the first page only, newest first, and follows cursors', async () => {
    const http = client({
      first: { threads: [{ id: 'c1', updatedAt: '2026-01-03T00:00:00Z' }, { id: 'c2', updatedAt: '2026-01-01T00:00:00Z' }], nextCursor: 'k2' },
      k2: { threads: [{ id: 'c3', updatedAt: '2025-12-01T00:00:00Z' }] },
    });
    const local = library([{ id: 'local-1', title: 'L', updatedAt: '2026-01-02T00:00:00Z' }]);
    const api = createTaskListApi({ client: () => http, routes, library: () => local });
    const first = await api.listTasks(0, 2);
    expect(first.items.map((t) => t.id)).toEqual(['c1', 'local-1', 'c2']);
    expect(first).toMatchObject({ hasMore: true, nextOffset: 2 });
    expect(http.get).toHaveBeenLastCalledWith(routes.threads, { params: { limit: 2 } });
    const second = await api.listTasks(2, 500);
    expect(second).toMatchObject({ hasMore: false, nextOffset: 3 });
    expect(http.get).toHaveBeenLastCalledWith(routes.threads, { params: { limit: 100, cursor: 'k2' } });
    expect(local.list).toHaveBeenCalledTimes(1);
  });

  it('an offset without a cursor returns nothing and no more pages', async () => {
    const http = client({});
    const api = createTaskListApi({ client: () => http, routes, library: () => undefined });
    await expect(api.listTasks(40)).resolves.toEqual({ items: [], hasMore: false, nextOffset: 40 });
    expect(http.get).not.toHaveBeenCalled();
  });

  it('archived tasks ask for archived and keep their own cursors', async () => {
    const http = client({ first: { threads: [{ id: 'c1' }], nextCursor: 'z' } });
    const api = createTaskListApi({ client: () => http, routes, library: () => undefined });
    await api.listTasks(0, 10, true);
    expect(http.get).toHaveBeenLastCalledWith(routes.threads, { params: { limit: 10, archived: 'true' } });
    await expect(api.listTasks(1, 10, false)).resolves.toMatchObject({ items: [] });
  });

  it("the cursors are the account's: forgotten when its session ends, and a page answered after that leaves none", async () => {
    const http = client({ first: { threads: [{ id: 'a1' }], nextCursor: 'a-next' } });
    const api = createTaskListApi({ client: () => http, routes, library: () => undefined });
    await api.listTasks(0, 1);
    api.forgetCursors();
    await expect(api.listTasks(1, 1)).resolves.toEqual({ items: [], hasMore: false, nextOffset: 1 });

    // The first page is asked for, the session ends before it answers.
    let answer: (value: { data: unknown }) => void = () => {};
    http.get.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const late = api.listTasks(0, 1);
    resetSessionState();
    answer({ data: { threads: [{ id: 'a1' }], nextCursor: 'a-next' } });
    await late;
    await expect(api.listTasks(1, 1)).resolves.toEqual({ items: [], hasMore: false, nextOffset: 1 });
    expect(http.get).toHaveBeenCalledTimes(2);

    const forget = vi.spyOn(taskListApi, 'forgetCursors');
    resetSessionState();
    expect(forget).toHaveBeenCalledTimes(1);
  });

  it('a task that cannot be read drops only its own row, with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const http = client({ first: { threads: [{ id: 'c1', title: 'Fine' }, { id: 42, title: 'No text id' }, { title: 'No id' }, { id: 'c2' }] } });
    const api = createTaskListApi({ client: () => http, routes, library: () => undefined });
    const page = await api.listTasks();
    expect(page.items.map((t) => t.id)).toEqual(['c1', 'c2']);
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it('a failing local list warns and yields no local tasks', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const local = library([]);
    local.list.mockRejectedValue(new Error('runtime down'));
    const api = createTaskListApi({ client: () => client({ first: { threads: [{ id: 'c1' }] } }), routes, library: () => local });
    await expect(api.listTasks()).resolves.toMatchObject({ items: [{ id: 'c1' }] });
    expect(warn).toHaveBeenCalledWith('Local tasks could not be listed', expect.any(Error));
  });

  it.each([
    ['updateTask', LOCAL_CHANGE_UNAVAILABLE],
    ['deleteTask', LOCAL_DELETE_UNAVAILABLE],
  ] as const)('%s of a local task without local runs fails', async (operation, message) => {
    const api = createTaskListApi({ client: () => client({}), routes, library: () => undefined });
    const call = operation === 'updateTask' ? api.updateTask('local-1', { title: 'x' }) : api.deleteTask('local-1');
    await expect(call).rejects.toThrow(message);
  });

  it('cloud update and delete go to the thread route', async () => {
    const http = client({});
    const api = createTaskListApi({ client: () => http, routes, library: () => undefined });
    await api.updateTask('c1', { pinned: true });
    await api.deleteTask('c1');
    expect(http.patch).toHaveBeenCalledWith(routes.thread('c1'), { pinned: true });
    expect(http.delete).toHaveBeenCalledWith(routes.thread('c1'));
  });

  it('statuses: cloud ids in batches of 50, in order, local ones merged last', async () => {
    const http = client({});
    const local = library([{ id: 'local-1', status: 'running', title: 'Mine' }, { id: 'local-2', status: 'x' }]);
    const api = createTaskListApi({ client: () => http, routes, library: () => local });
    const ids = [...Array.from({ length: 120 }, (_, i) => `c${String(i)}`), 'local-1'];
    const statuses = await api.fetchTaskStatuses(ids);
    expect(http.post.mock.calls.map((call) => (call[1] as { ids: string[] }).ids.length)).toEqual([50, 50, 20]);
    expect(statuses.get('c1')).toEqual({ status: 'done' });
    expect(statuses.get('c2')).toEqual({ status: 'done', title: 'T c2' });
    expect(statuses.get('local-1')).toEqual({ status: 'running', title: 'Mine' });
    expect(statuses.has('local-2')).toBe(false);
    expect([...statuses.keys()].at(-1)).toBe('local-1');
  });
});

describe('local title store', () => {
  it('trims, skips blanks, and drops the oldest past the limit', () => {
    window.localStorage.clear();
    const store = createLocalTitleStore();
    store.setTitle('local-x', '   ');
    expect(store.titleOf('local-x')).toBeUndefined();
    for (let i = 0; i <= LOCAL_TITLES_LIMIT; i++) store.setTitle(`local-${String(i)}`, ` t${String(i)} `);
    expect(store.titleOf('local-0')).toBeUndefined();
    expect(store.titleOf('local-1')).toBe('t1');
    const saved = JSON.parse(window.localStorage.getItem(LOCAL_TITLES_KEY) ?? '{}') as Record<string, string>;
    expect(Object.keys(saved)).toHaveLength(LOCAL_TITLES_LIMIT);
  });

  it('ignores unreadable storage and non-text values', () => {
    window.localStorage.setItem(LOCAL_TITLES_KEY, '{"a": 1, "b": "B", "c": " "}');
    const store = createLocalTitleStore();
    expect([store.titleOf('a'), store.titleOf('b'), store.titleOf('c')]).toEqual([undefined, 'B', undefined]);
    window.localStorage.setItem(LOCAL_TITLES_KEY, 'not json');
    expect(createLocalTitleStore().titleOf('b')).toBeUndefined();
  });
});

describe('local task library', () => {
  function transport(): LocalThreadTransport & Record<string, ReturnType<typeof vi.fn>> {
    return {
      listThreads: vi.fn(async () => ({ threads: [{ id: 'local-1', title: 'orig', workspace: { cwd: '/w/p' } }] })),
      getThread: vi.fn(async (id: string) => (id === 'local-9' ? { id } : { id, workspace: { cwd: '/w/q' } })),
      updateThread: vi.fn(async (id: string) => ({ id, workspace: { cwd: '/w/u' } })),
      deleteThread: vi.fn(async () => null),
      getTranscript: vi.fn(async () => []),
      getGitDiff: vi.fn(async () => ({})),
    } as unknown as LocalThreadTransport & Record<string, ReturnType<typeof vi.fn>>;
  }

  it('creates the transport on first use, retrying after a failed start', async () => {
    const t = transport();
    const factory = vi.fn().mockRejectedValueOnce(new Error('no runtime')).mockResolvedValue(t);
    window.localStorage.clear();
    const lib = createLocalTaskLibrary('/lib', factory);
    await expect(lib.list()).rejects.toThrow('no runtime');
    lib.setTitle('local-1', 'Renamed');
    await expect(lib.list({ archived: true })).resolves.toEqual({ threads: [{ id: 'local-1', title: 'Renamed', workspace: { cwd: '/w/p' } }], nextCursor: null });
    expect(factory).toHaveBeenCalledWith({ local: { cwd: '/lib' } });
    expect(t.listThreads).toHaveBeenCalledWith({ runtime: 'local', limit: 100, archived: true });
    await expect(lib.workspaceOf('local-1')).resolves.toBe('/w/p');
    await expect(lib.workspaceOf('local-2')).resolves.toBe('/w/q');
    await expect(lib.workspaceOf('local-9')).rejects.toThrow(NO_FOLDER);
    await lib.delete('local-1');
    expect(lib.titleOf('local-1')).toBeUndefined();
    expect(factory).toHaveBeenCalledTimes(2);
  });

  it('warm starts the runtime once, ahead of the first list, and a failed start is tried again', async () => {
    const t = transport();
    const factory = vi.fn().mockRejectedValueOnce(new Error('no runtime')).mockResolvedValue(t);
    const lib = createLocalTaskLibrary('/lib', factory);
    lib.warm();
    await vi.waitFor(() => expect(factory).toHaveBeenCalledTimes(1));
    lib.warm();
    await vi.waitFor(() => expect(factory).toHaveBeenCalledTimes(2));
    await lib.list();
    lib.warm();
    expect(factory).toHaveBeenCalledTimes(2);
    expect(t.listThreads).toHaveBeenCalledTimes(1);
  });

  it('a rename reaches the title store, so the next list keeps it; a failed rename or another change leaves it', async () => {
    const t = transport();
    window.localStorage.clear();
    const lib = createLocalTaskLibrary('/lib', async () => t);
    lib.setTitle('local-1', 'Generated title');
    await lib.update('local-1', { title: 'Renamed by me' });
    expect((await lib.list()).threads).toEqual([{ id: 'local-1', title: 'Renamed by me', workspace: { cwd: '/w/p' } }]);
    expect(createLocalTitleStore().titleOf('local-1')).toBe('Renamed by me');
    vi.mocked(t.updateThread).mockRejectedValueOnce(new Error('busy'));
    await expect(lib.update('local-1', { title: 'Never applied' })).rejects.toThrow('busy');
    await lib.update('local-1', { pinned: true });
    expect(lib.titleOf('local-1')).toBe('Renamed by me');
  });
});
