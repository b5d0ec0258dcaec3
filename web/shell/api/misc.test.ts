import type { AxiosInstance } from 'axios';
import { describe, expect, it, vi } from 'vitest';
import { cn } from '../cn';
import type { LocalFoldersBridge } from '../host';
import { createApiRoutes } from './apiRoutes';
import { createEnvironmentsApi } from './environmentsApi';
import { autoApprovalWarning, createLocalFoldersStore, linkedFolderOf } from './localFoldersStore';
import { parseNumstat, toThreadChanges } from './threadChanges';

describe('cn', () => {
  it.each([
    [['px-2 px-4'], 'px-4'],
    [['hover:bg-red-500 bg-blue-500 hover:bg-green-500'], 'bg-blue-500 hover:bg-green-500'],
    [['hover:focus:p-1 focus:hover:p-2'], 'focus:hover:p-2'],
    [['my-own-class', 'p-2'], 'my-own-class p-2'],
    [[], ''],
    [['', false, null, undefined], ''],
    [['a', ['b', ['c']], { d: true, e: false }, 0, 5], 'a b c d 5'],
  ])('%j → %s', (args, expected) => expect(cn(...(args as Parameters<typeof cn>))).toBe(expected));
});

describe('numstat and changes', () => {
  const diff = [
    'diff --git a/src/x.ts b/src/x.ts',
    'index 1..2 100644',
    '--- a/src/x.ts',
    '+++ b/src/x.ts',
    '@@ -1,2 +1,3 @@',
    '-old',
    '+new',
    '+more',
    'diff --git a/img.png b/img.png',
    'new file mode 100644',
    'Binary files /dev/null and b/img.png differ',
    'diff --git a/gone b/gone',
    'deleted file mode 100644',
    '@@ -1 +0,0 @@',
    '-bye',
    'diff --git a/a b/b',
    'rename from a',
  ].join('\n');

  it('parses files, statuses and counts', () => {
    expect(parseNumstat(diff)).toEqual([
      { path: 'src/x.ts', additions: 2, deletions: 1, status: 'M' },
      { path: 'img.png', additions: 0, deletions: 0, status: 'A', binary: true },
      { path: 'gone', additions: 0, deletions: 1, status: 'D' },
      { path: 'b', additions: 0, deletions: 0, status: 'R' },
    ]);
  });

  it('builds the changes payload', () => {
    const changes = toThreadChanges(
      'local-1',
      {
        repositories: [
          { repo: 'r', slug: 's', branch: 'agent/x', diff, stats: { filesChanged: 4, insertions: 2, deletions: 2 } },
          { repo: 'q', stats: { filesChanged: 0, insertions: 0, deletions: 0 } },
        ],
        base: { type: 'agent_branch', baseBranch: 'main', agentBranch: 'agent/x' },
      },
      () => new Date('2026-01-01T00:00:00Z'),
    );
    expect(changes).toMatchObject({
      thread_id: 'local-1',
      tier_used: 'live',
      generated_at: '2026-01-01T00:00:00.000Z',
      working_branches: { s: 'agent/x' },
      total_stats: { repos_with_changes: 1, files_changed: 4, insertions: 2, deletions: 2 },
      diff_base: { type: 'committed', base_branch: 'main', agent_branch: 'agent/x' },
    });
    expect(changes.repositories[1]).toEqual({ repo: 'q', slug: 'q', diff_stats: { files_changed: 0, insertions: 0, deletions: 0 } });
    expect(toThreadChanges('t', { repositories: [] })).not.toHaveProperty('working_branches');
  });
});

describe('linked folders', () => {
  it.each([
    ['/w/p', '/w/p'],
    ['/w/p/sub', '/w/p/sub'],
    ['/w/p/sub/deeper', '/w/p/sub'],
    ['/w/px', null],
    ['C:\\w\\p\\x', 'C:\\w\\p'],
  ])('the folder of %s is %s', (task, expected) => {
    const folders = [{ path: '/w/p' }, { path: '/w/p/sub' }, { path: 'C:\\w\\p' }];
    expect(linkedFolderOf(folders, task)?.path ?? null).toBe(expected);
  });

  it.each([
    ['/', ['/'], '/'],
    ['/home/u/app', ['/'], '/'],
    ['/home/u/app', ['/', '/home'], '/home'],
    ['/home/u/app/', ['/home/u/app'], '/home/u/app'],
    ['/home//u/app', ['/home/u'], '/home/u'],
    ['/home/u', ['/home/u/'], '/home/u/'],
    ['home/u', ['/'], null],
    ['C:\\', ['C:\\'], 'C:\\'],
    ['C:\\work\\a', ['C:\\'], 'C:\\'],
    ['C:\\workshop', ['C:\\work'], null],
  ])('by whole components: the folder of %s among %j is %s', (task, paths, expected) => {
    expect(linkedFolderOf(paths.map((path) => ({ path })), task)?.path ?? null).toBe(expected);
  });

  it('warning text names the folder or "this folder"', () => {
    expect(autoApprovalWarning('proj')).toContain('change files in proj without asking');
    expect(autoApprovalWarning()).toContain('in this folder without');
  });

  it('store: load, pick to the front, set the mode, forget, errors as text', async () => {
    const bridge = {
      list: vi.fn().mockResolvedValueOnce([{ path: '/a' }, { path: '/b' }]).mockRejectedValueOnce('denied'),
      pick: vi.fn().mockResolvedValueOnce({ path: '/b', approvalMode: 'manual' }).mockResolvedValueOnce(null).mockRejectedValueOnce(new Error('dialog failed')),
      setApprovalMode: vi.fn(async (path: string, mode: string) => ({ path, approvalMode: mode })),
      forget: vi.fn(async () => null),
    } as unknown as LocalFoldersBridge;
    const store = createLocalFoldersStore(() => bridge);
    await store.getState().load();
    expect(store.getState()).toMatchObject({ folders: [{ path: '/a' }, { path: '/b' }], loaded: true, error: null });
    await expect(store.getState().pick()).resolves.toEqual({ path: '/b', approvalMode: 'manual' });
    expect(store.getState().folders.map((f) => f.path)).toEqual(['/b', '/a']);
    await expect(store.getState().pick()).resolves.toBeNull();
    await expect(store.getState().pick()).resolves.toBeNull();
    expect(store.getState().error).toBe('dialog failed');
    await store.getState().setApprovalMode('/a', 'auto');
    expect(store.getState().folders[1]).toEqual({ path: '/a', approvalMode: 'auto' });
    await store.getState().forget('/b');
    expect(store.getState().folders.map((f) => f.path)).toEqual(['/a']);
    await store.getState().load();
    expect(store.getState()).toMatchObject({ loaded: true, error: 'denied' });
  });

  it('a list asked for before a pick is dropped and asked for again: the picked folder stays', async () => {
    let answer: (list: unknown) => void = () => {};
    const bridge = {
      list: vi
        .fn()
        .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
        .mockResolvedValueOnce([{ path: '/new' }, { path: '/a' }]),
      pick: vi.fn(async () => ({ path: '/new', approvalMode: 'manual' })),
      setApprovalMode: vi.fn(),
      forget: vi.fn(),
    } as unknown as LocalFoldersBridge;
    const store = createLocalFoldersStore(() => bridge);
    const loading = store.getState().load();
    await store.getState().pick();
    answer([{ path: '/a' }]);
    await loading;
    await vi.waitFor(() => expect(store.getState().loaded).toBe(true));
    expect(store.getState().folders.map((f) => f.path)).toEqual(['/new', '/a']);
    expect(bridge.list).toHaveBeenCalledTimes(2);
  });

  it('store without local runs does nothing', async () => {
    const store = createLocalFoldersStore(() => undefined);
    await store.getState().load();
    expect(store.getState().loaded).toBe(false);
  });
});

describe('environmentsApi', () => {
  const routes = createApiRoutes(() => ({ apiBaseUrl: 'https://a.test/api/', serverUrl: 'https://a.test/' }));
  const http = () => {
    const get = vi.fn(async (url: string) => ({
      data: url.endsWith('/teams') ? { result: [{ id: 1, name: 'T' }], count: 9 } : { environments: [{ id: 'e', name: 'E', status: 'ready' }, { id: '', name: 'x' }] },
    }));
    const ok = vi.fn(async () => ({ data: {} }));
    return { get, post: ok, put: ok, patch: ok, delete: ok } as unknown as AxiosInstance & Record<string, ReturnType<typeof vi.fn>>;
  };

  it('list leaves out empty parameters', async () => {
    const client = http();
    const api = createEnvironmentsApi(() => client, routes);
    await expect(api.list({ q: '  ', mine: true, limit: 5 })).resolves.toEqual({ items: expect.any(Array), nextCursor: null });
    expect(client.get).toHaveBeenCalledWith(routes.environments, { params: { limit: 5, mine: 'true' } });
  });

  it('composer list keeps entries with an id and a name', async () => {
    const client = http();
    const api = createEnvironmentsApi(() => client, routes);
    await expect(api.readyForComposer(' py ')).resolves.toEqual([{ id: 'e', name: 'E', status: 'ready' }]);
    expect(client.get).toHaveBeenCalledWith(routes.environments, { params: { limit: 100, status: 'ready', q: 'py' } });
  });

  it('secrets, builds and teams', async () => {
    const client = http();
    const api = createEnvironmentsApi(() => client, routes);
    await api.setSecret('e', 'A/B', 'v');
    expect(client.put).toHaveBeenCalledWith(`${routes.environment('e')}/secrets/A%2FB`, { value: 'v' });
    await api.build('e');
    expect(client.post).toHaveBeenCalledWith(`${routes.environment('e')}/build`, {});
    await expect(api.organizationTeams('o', 2, 10, ' x ')).resolves.toEqual({ items: [{ id: '1', name: 'T' }], total: 9, page: 2, perPage: 10 });
    expect(client.get).toHaveBeenLastCalledWith(routes.organizationTeams('o'), {
      params: { page: 2, perPage: 10, orderBy: 'Name', sortDirection: 'asc', filter: 'x' },
    });
  });
});
