import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readHostConfig } from './config';
import { createDesktopHost, isMcpConfigError, type DesktopHost } from './host';
import { flush, installFakeIpc, type FakeIpc } from './testing/fakeIpc';

const config = readHostConfig({ environment: 'staging', apiBaseUrl: 'https://api.test/vantorelle-api/', serverUrl: 'https://api.test/', localRuns: null });
let fake: FakeIpc;
let host: DesktopHost;

beforeEach(() => {
  fake = installFakeIpc();
  host = createDesktopHost(config);
});
afterEach(() => fake.uninstall());

const bytes = new Uint8Array([1, 2, 3]);

describe('command wrappers', () => {
  it.each<[string, (h: DesktopHost) => unknown, string, unknown]>([
    ['auth.getState', (h) => h.auth.getState(), 'auth_state', undefined],
    ['auth.signIn', (h) => h.auth.signIn(), 'auth_sign_in', undefined],
    ['auth.signOut', (h) => h.auth.signOut(), 'auth_sign_out', undefined],
    ['openExternal', (h) => h.openExternal('https://x.test/'), 'open_external', { url: 'https://x.test/' }],
    ['oauthReturnUrl', (h) => h.oauthReturnUrl(), 'oauth_return_listen', undefined],
    ['setEnvironment', (h) => h.setEnvironment('staging'), 'set_environment', { environment: 'staging' }],
    ['notifyRun', (h) => h.notifyRun({ title: 't' }), 'notify_run', { notice: { title: 't' } }],
    ['updates.pending', (h) => h.updates.pending(), 'update_pending', undefined],
    ['updates.apply', (h) => h.updates.apply(), 'update_apply', undefined],
    ['localFolders.list', (h) => h.localFolders.list(), 'local_folders_list', undefined],
    ['localFolders.pick', (h) => h.localFolders.pick(), 'local_folder_pick', undefined],
    ['localFolders.setApprovalMode', (h) => h.localFolders.setApprovalMode('/p', 'auto'), 'local_folder_set_approval', { path: '/p', mode: 'auto' }],
    ['localFolders.forget', (h) => h.localFolders.forget('/p'), 'local_folder_forget', { path: '/p' }],
    ['localFolders.reveal', (h) => h.localFolders.reveal('/p'), 'local_folder_reveal', { path: '/p' }],
    ['openMcpConfig with a folder', (h) => h.localFolders.openMcpConfig('/p'), 'local_mcp_config_open', { folder: '/p' }],
    ['openMcpConfig without', (h) => h.localFolders.openMcpConfig(), 'local_mcp_config_open', {}],
    ['readMcpConfig with a folder', (h) => h.localFolders.readMcpConfig('/p'), 'local_mcp_config_read', { folder: '/p' }],
    ['readMcpConfig without', (h) => h.localFolders.readMcpConfig(), 'local_mcp_config_read', {}],
    ['writeMcpConfig with a folder', (h) => h.localFolders.writeMcpConfig('{}', 'r1', '/p'), 'local_mcp_config_write', { text: '{}', revision: 'r1', folder: '/p' }],
    ['writeMcpConfig without', (h) => h.localFolders.writeMcpConfig('{}', null), 'local_mcp_config_write', { text: '{}', revision: null }],
    ['workspace.open', (h) => h.localWorkspace.open('/r'), 'local_workspace_open', { root: '/r' }],
    ['workspace.tree defaults', (h) => h.localWorkspace.tree('/r', 'a'), 'local_fs_tree', { root: '/r', path: 'a', depth: 1, cursor: null }],
    ['workspace.tree options', (h) => h.localWorkspace.tree('/r', 'a', { depth: 3, cursor: 'c' }), 'local_fs_tree', { root: '/r', path: 'a', depth: 3, cursor: 'c' }],
    ['workspace.read', (h) => h.localWorkspace.read('/r', 'a'), 'local_fs_read', { root: '/r', path: 'a' }],
    ['workspace.write', (h) => h.localWorkspace.write('/r', 'a', 'x', 'e1'), 'local_fs_write', { root: '/r', path: 'a', text: 'x', etag: 'e1' }],
    ['workspace.mkdir', (h) => h.localWorkspace.mkdir('/r', 'd'), 'local_fs_mkdir', { root: '/r', path: 'd' }],
    ['workspace.rename default', (h) => h.localWorkspace.rename('/r', 'a', 'b'), 'local_fs_rename', { root: '/r', from: 'a', to: 'b', overwrite: false }],
    ['workspace.rename overwrite', (h) => h.localWorkspace.rename('/r', 'a', 'b', true), 'local_fs_rename', { root: '/r', from: 'a', to: 'b', overwrite: true }],
    ['workspace.remove default', (h) => h.localWorkspace.remove('/r', 'a'), 'local_fs_remove', { root: '/r', path: 'a', recursive: false }],
    ['workspace.remove recursive', (h) => h.localWorkspace.remove('/r', 'a', true), 'local_fs_remove', { root: '/r', path: 'a', recursive: true }],
    ['workspace.download', (h) => h.localWorkspace.download('/r', 'a'), 'local_fs_download', { root: '/r', path: 'a' }],
    ['workspace.terminals', (h) => h.localWorkspace.terminals('/r'), 'local_terminal_list', { root: '/r' }],
    ['workspace.terminalInput', (h) => h.localWorkspace.terminalInput('/r', 't', 'ls\n'), 'local_terminal_input', { root: '/r', name: 't', data: 'ls\n' }],
    ['workspace.terminalResize', (h) => h.localWorkspace.terminalResize('/r', 't', 80, 24), 'local_terminal_resize', { root: '/r', name: 't', cols: 80, rows: 24 }],
    ['workspace.terminalAck', (h) => h.localWorkspace.terminalAck('/r', 't', 'v', 10), 'local_terminal_ack', { root: '/r', name: 't', viewId: 'v', bytes: 10 }],
    ['workspace.terminalDetach', (h) => h.localWorkspace.terminalDetach('/r', 't', 'v'), 'local_terminal_detach', { root: '/r', name: 't', viewId: 'v' }],
    ['workspace.closeTerminal', (h) => h.localWorkspace.closeTerminal('/r', 't'), 'local_terminal_close', { root: '/r', name: 't' }],
  ])('%s invokes %s', async (_name, call, command, args) => {
    await call(host);
    expect(fake.invoke).toHaveBeenCalledTimes(1);
    expect(fake.invoke.mock.calls[0]?.[0]).toBe(command);
    expect(fake.invoke.mock.calls[0]?.[1]).toEqual(args);
  });

  it('uploads raw bytes with encoded root and path headers', async () => {
    await host.localWorkspace.upload('/r oot', 'a/b c', bytes);
    expect(fake.invoke).toHaveBeenCalledWith('local_fs_upload', bytes, {
      headers: { 'x-vantorelle-root': '%2Fr%20oot', 'x-vantorelle-path': 'a%2Fb%20c' },
    });
  });

  it('passes the host error value through unchanged', async () => {
    const failure = { kind: 'conflict', revision: 'r2' };
    fake.handlers.local_mcp_config_write = () => Promise.reject(failure);
    await expect(host.localFolders.writeMcpConfig('{}', 'r1')).rejects.toBe(failure);
    expect(isMcpConfigError(failure)).toBe(true);
    expect(isMcpConfigError({ kind: 'other' })).toBe(false);
    expect(isMcpConfigError('io')).toBe(false);
  });

  it('swallows a failed run notice', async () => {
    fake.handlers.notify_run = () => Promise.reject('no notifications');
    expect(() => host.notifyRun({})).not.toThrow();
    await flush();
  });
});

describe('workspace streams', () => {
  it('watch delivers events until stopped, then stops the host watch', async () => {
    const events: unknown[] = [];
    const stop = await host.localWorkspace.watch('/r', (event) => events.push(event));
    const [start] = fake.calls('local_watch_start');
    expect(start?.id).toMatch(/^watch-[0-9a-z]+-[0-9a-z]+$/);
    const channel = fake.channelId(start?.onEvent);
    fake.emit(channel, { kind: 'changed' });
    stop();
    fake.emit(channel, { kind: 'late' });
    expect(events).toEqual([{ kind: 'changed' }]);
    expect(fake.calls('local_watch_stop')).toEqual([{ id: start?.id }]);
  });

  it('openTerminal routes bytes and the exit message', async () => {
    fake.handlers.local_terminal_open = () => ({ name: 'term-1' });
    const data: number[][] = [];
    const exits: (number | null)[] = [];
    const result = await host.localWorkspace.openTerminal('/r', { cols: 80, rows: 24 }, (b) => data.push([...b]), (c) => exits.push(c));
    const [open] = fake.calls('local_terminal_open');
    expect(open).toMatchObject({ root: '/r', name: null, cwd: null, cols: 80, rows: 24 });
    expect(result).toEqual({ name: 'term-1', viewId: open?.viewId });
    expect(result.viewId).toMatch(/^view-/);
    const channel = fake.channelId(open?.onOutput);
    fake.emit(channel, new Uint8Array([104, 105]));
    fake.emit(channel, [33]);
    fake.emit(channel, new Uint8Array([1, 2, 3]).buffer);
    fake.emit(channel, { type: 'other' });
    fake.emit(channel, { type: 'exit', code: 3 });
    expect(data).toEqual([[104, 105], [33], [1, 2, 3]]);
    expect(exits).toEqual([3]);
    // The exit is the view's last message: its channel is let go.
    expect(fake.channels.has(channel)).toBe(false);
  });

  it('a terminal view lets its channel go on exit, on detach and on a failed open', async () => {
    fake.handlers.local_terminal_open = () => ({ name: '1' });
    const exits: (number | null)[] = [];
    const open = async () => {
      await host.localWorkspace.openTerminal('/r', { cols: 80, rows: 24 }, () => {}, (c) => exits.push(c));
      return fake.channelId(fake.calls('local_terminal_open').at(-1)?.onOutput);
    };

    const exited = await open();
    fake.emit(exited, { type: 'exit' });
    expect(exits).toEqual([null]);
    expect(fake.channels.has(exited)).toBe(false);

    const detached = await open();
    const viewId = fake.calls('local_terminal_open').at(-1)?.viewId as string;
    await host.localWorkspace.terminalDetach('/r', '1', viewId);
    expect(fake.channels.has(detached)).toBe(false);
    expect(fake.calls('local_terminal_detach')).toEqual([{ root: '/r', name: '1', viewId }]);

    fake.handlers.local_terminal_open = () => {
      throw { status: 409, code: 'too_many_terminals' };
    };
    await expect(open()).rejects.toMatchObject({ code: 'too_many_terminals' });
    const failed = fake.channelId(fake.calls('local_terminal_open').at(-1)?.onOutput);
    expect(fake.channels.has(failed)).toBe(false);
    expect(fake.channels.size).toBe(0);
  });
});
