import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../testing/fakeBridge';
import { EtagMismatch, IdeFileError, TooLarge, WorkspaceLocked } from './errors';
import { LocalWorkspaceConnection, type LockSource } from './localConnection';
import type { WorkspaceLock } from './types';

function lockSource(initial: WorkspaceLock) {
  let current = initial;
  const listeners = new Set<(lock: WorkspaceLock) => void>();
  const source: LockSource = {
    current: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    source,
    set(lock: WorkspaceLock) {
      current = lock;
      for (const listener of listeners) listener(lock);
    },
  };
}

describe('LocalWorkspaceConnection', () => {
  it('opens the folder, watches it and describes it', async () => {
    const { bridge } = fakeBridge({ open: vi.fn(async () => ({ root: '/home/u/app', name: 'app' })) });
    const connection = new LocalWorkspaceConnection({ root: '/home/u/app/', bridge });
    await connection.open();
    expect(connection.state).toEqual({ status: 'ready' });
    expect(connection.info).toEqual({
      workspaceId: 'local:/home/u/app',
      root: '/home/u/app',
      repos: [{ path: '/home/u/app', slug: 'app', primary: true }],
      capabilities: { terminal: true, watch: true, git: false, ports: false },
      scopes: ['files:read', 'files:write', 'terminal', 'terminal:write'],
    });
    expect(bridge.watch).toHaveBeenCalledWith('/home/u/app', expect.any(Function));
  });

  it.each([
    [{ status: 404, code: 'not_found', message: '/x not found' }, 'folder_missing'],
    [{ status: 403, code: 'outside_root', message: 'no' }, 'folder_unavailable'],
    [new Error('broken'), 'folder_unavailable'],
  ])('a folder that cannot be opened (%j) is unavailable: %s', async (error, reason) => {
    const { bridge } = fakeBridge({ open: vi.fn(async () => Promise.reject(error)) });
    const connection = new LocalWorkspaceConnection({ root: '/x', bridge });
    await connection.open();
    expect(connection.state).toEqual({ status: 'unavailable', reason });
  });

  it('works without the watch capability when watching fails', async () => {
    const { bridge } = fakeBridge({ watch: vi.fn(async () => Promise.reject(new Error('no inotify'))) });
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge });
    await connection.open();
    expect(connection.state.status).toBe('ready');
    expect(connection.info?.capabilities.watch).toBe(false);
  });

  it('refuses changes while the agent holds the lock, before the host is called', async () => {
    const { bridge } = fakeBridge();
    const lock = lockSource({ holder: 'agent' });
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge, lock: lock.source });
    const locks: WorkspaceLock[] = [];
    connection.onLock((value) => locks.push(value));
    await connection.open();
    for (const change of [
      () => connection.write('/w/a', 'x', null),
      () => connection.mkdir('/w/d'),
      () => connection.rename('/w/a', '/w/b'),
      () => connection.remove('/w/a'),
      () => connection.upload('/w/a', new Uint8Array([1])),
    ]) {
      await expect(change()).rejects.toBeInstanceOf(WorkspaceLocked);
    }
    expect(bridge.write).not.toHaveBeenCalled();
    expect(bridge.upload).not.toHaveBeenCalled();
    await expect(connection.read('/w/a')).resolves.toBeDefined();
    lock.set({ holder: null });
    expect(locks).toEqual([{ holder: null }]);
    await connection.write('/w/a', 'x', null);
    expect(bridge.write).toHaveBeenCalledWith('/w', '/w/a', 'x', null);
  });

  it('turns host error records into workspace errors', async () => {
    const { bridge } = fakeBridge({
      write: vi.fn(async (_root: string, path: string) => {
        if (path === '/w/a') throw { status: 412, code: 'etag_mismatch', message: 'm', etag: '"5-1"' };
        if (path === '/w/b') throw { status: 413, code: 'too_large', message: '/w/b is larger than 5 MB', size: 6, binary: false };
        throw { status: 409, code: 'conflict', message: '/w/c is a folder' };
      }),
    });
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge });
    await connection.open();
    const a = await connection.write('/w/a', '', '"1"').catch((e: unknown) => e);
    expect(a).toBeInstanceOf(EtagMismatch);
    expect(a).toMatchObject({ etag: '"5-1"', message: '/w/a changed since it was read' });
    const b = await connection.write('/w/b', '', null).catch((e: unknown) => e);
    expect(b).toBeInstanceOf(TooLarge);
    expect(b).toMatchObject({ size: 6, message: '/w/b is larger than 5 MB' });
    const c = await connection.write('/w/c', '', null).catch((e: unknown) => e);
    expect(c).toBeInstanceOf(IdeFileError);
    expect(c).toMatchObject({ status: 409, code: 'conflict', message: '/w/c is a folder' });
  });

  it('passes watch messages on, resyncs after a reconnect and stops everything on close', async () => {
    const fake = fakeBridge();
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge: fake.bridge });
    await connection.open();
    const seen: unknown[] = [];
    connection.onFiles((events) => seen.push(['files', events]));
    connection.onGit((repos) => seen.push(['git', repos]));
    connection.onResync((path) => seen.push(['resync', path]));
    fake.emitWatch({ type: 'files', events: [{ kind: 'create', path: '/w/a', isDir: false }] });
    fake.emitWatch({ type: 'git', repos: ['/w'] });
    fake.emitWatch({ type: 'resync', path: '/w' });
    await connection.reconnect();
    expect(seen).toEqual([
      ['files', [{ kind: 'create', path: '/w/a', isDir: false }]],
      ['git', ['/w']],
      ['resync', '/w'],
      ['resync', undefined],
    ]);
    expect(fake.stopWatch).toHaveBeenCalledTimes(1);
    connection.close();
    expect(fake.stopWatch).toHaveBeenCalledTimes(2);
    expect(connection.state).toEqual({ status: 'closed' });
  });

  it.each([
    { name: 'two views', attached: 2, expected: 2 },
    { name: 'one view', attached: 1, expected: 1 },
    { name: 'no view', attached: 0, expected: 0 },
    { name: 'something that is not a count', attached: 'yes', expected: 0 },
  ])('lists terminals with the count of their views that the host sends: $name', async ({ attached, expected }) => {
    const { bridge } = fakeBridge({
      terminals: vi.fn(async () => [{ name: '1', alive: true, attached, cwd: '/w' }]),
    });
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge });
    await connection.open();
    expect(await connection.terminals()).toEqual([{ name: '1', alive: true, attached: expected, cwd: '/w' }]);
  });

  it('wraps downloads in a blob and turns uploads into bytes', async () => {
    const { bridge } = fakeBridge();
    const connection = new LocalWorkspaceConnection({ root: '/w', bridge });
    await connection.open();
    const blob = await connection.download('/w/a');
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    await connection.upload('/w/b', new Blob([new Uint8Array([9, 8])]));
    expect(bridge.upload).toHaveBeenCalledWith('/w', '/w/b', new Uint8Array([9, 8]));
  });
});
