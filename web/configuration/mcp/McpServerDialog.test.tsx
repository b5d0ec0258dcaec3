import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localMcpApi, type McpConfigFile, type McpServer } from './localMcpApi';
import { McpOAuthSheet } from './McpOAuthSheet';
import { McpServerDialog } from './McpServerDialog';
import { mcpServer } from './testing';

// The switch measures itself; jsdom has no ResizeObserver.
class StubResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
beforeEach(() => vi.stubGlobal('ResizeObserver', StubResizeObserver));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const added = { name: 'srv' } as McpServer;

function openDialog() {
  const onDone = vi.fn();
  render(<McpServerDialog open folder={null} folderName={null} server={null} onClose={() => {}} onDone={onDone} />);
  fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'srv' } });
  return onDone;
}

describe('McpServerDialog', () => {
  it('adds an HTTP server with its own OAuth client: the port rule, the redirect URI, the secret kept apart, then a sign-in', async () => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const setClientSecret = vi.spyOn(localMcpApi, 'setClientSecret').mockResolvedValue(added);
    const onDone = openDialog();
    fireEvent.click(screen.getByRole('radio', { name: /HTTP/ }));
    fireEvent.change(screen.getByLabelText('URL'), { target: { value: 'https://mcp.example.test/mcp' } });
    fireEvent.click(screen.getByRole('radio', { name: /OAuth · Sign in in your browser/ }));
    expect(screen.getByText('The app registers itself with the server’s sign-in.')).toBeTruthy();
    fireEvent.click(screen.getByRole('switch'));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-1' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'top-secret' } });
    expect(screen.getByText('Redirect URI to register: http://127.0.0.1:53682/callback')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Callback port'), { target: { value: '80' } });
    expect(screen.getByText('The callback port must be a number from 1024 to 65535.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Callback port'), { target: { value: '41000' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv added.', 'srv', { signIn: true }));
    expect(add).toHaveBeenCalledWith(null, 'srv', { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:41000/callback' } });
    expect(setClientSecret).toHaveBeenCalledWith(null, 'srv', 'top-secret');
  });

  it.each([
    { kind: /HTTP/, url: 'https://mcp.example.test/mcp', entry: { url: 'https://mcp.example.test/mcp' } },
    { kind: /SSE/, url: 'https://mcp.example.test/sse', entry: { type: 'sse', url: 'https://mcp.example.test/sse' } },
  ])('adds a URL server of kind $kind that signs in with OAuth, then signs in', async ({ kind, url, entry }) => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const onDone = openDialog();
    fireEvent.click(screen.getByRole('radio', { name: kind }));
    fireEvent.change(screen.getByLabelText('URL'), { target: { value: url } });
    fireEvent.click(screen.getByRole('radio', { name: /OAuth · Sign in in your browser/ }));
    expect(screen.getByText('The app registers itself with the server’s sign-in.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv added.', 'srv', { signIn: true }));
    expect(add).toHaveBeenCalledWith(null, 'srv', entry);
  });

  it('adds an SSE server with its own OAuth client, whose secret the runtime keeps', async () => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const setClientSecret = vi.spyOn(localMcpApi, 'setClientSecret').mockResolvedValue(added);
    const onDone = openDialog();
    fireEvent.click(screen.getByRole('radio', { name: /SSE/ }));
    fireEvent.change(screen.getByLabelText('URL'), { target: { value: 'https://mcp.example.test/sse' } });
    fireEvent.click(screen.getByRole('radio', { name: /OAuth · Sign in in your browser/ }));
    fireEvent.click(screen.getByRole('switch'));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-1' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'top-secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv added.', 'srv', { signIn: true }));
    expect(add).toHaveBeenCalledWith(null, 'srv', { type: 'sse', url: 'https://mcp.example.test/sse', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } });
    expect(setClientSecret).toHaveBeenCalledWith(null, 'srv', 'top-secret');
  });

  it('adds a command whose locked environment value goes to the runtime, not the file', async () => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const setSecret = vi.spyOn(localMcpApi, 'setSecret').mockRejectedValueOnce(new Error('no keyring'));
    const onDone = openDialog();
    fireEvent.change(screen.getByLabelText('Command'), { target: { value: 'node server.js' } });
    fireEvent.click(screen.getByRole('button', { name: 'Secret environment value' }));
    fireEvent.change(screen.getByLabelText('Secret environment value name'), { target: { value: 'API_KEY' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    expect(await screen.findByText('Type the value of API_KEY, or turn its lock off.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Value of API_KEY'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() =>
      expect(onDone).toHaveBeenCalledWith('srv was added, but a secret value was not saved (no keyring). Type it again in Edit.', 'srv', { failed: true }),
    );
    expect(add).toHaveBeenCalledWith(null, 'srv', { command: 'node', args: ['server.js'], env: { API_KEY: '${secret:API_KEY}' } });
    expect(setSecret).toHaveBeenCalledWith(null, 'srv', 'API_KEY', 'abc');
  });
});

const PATH = '/home/u/.vantorelle/mcp.json';
const fileWith = (entry: Record<string, unknown>): McpConfigFile => ({ path: PATH, exists: true, text: JSON.stringify({ mcpServers: { srv: entry } }, null, 2), revision: 'r1' });
const listed = (patch: Partial<McpServer>) => mcpServer({ name: 'srv', file: PATH, target: 'node server.js', ...patch });
const CONFLICT = { kind: 'conflict', message: 'changed', current: { path: PATH, exists: true, text: '{}', revision: 'r2' } };
const FULL = { kind: 'io', message: 'No space left on device' };

describe('a server’s entry is read by its own name', () => {
  // Names that plain objects also answer to: an entry is found only when the file holds it.
  const names = ['constructor', '__proto__', 'toString'];
  const fileOf = (servers: Record<string, unknown>): McpConfigFile => ({ path: PATH, exists: true, text: JSON.stringify({ mcpServers: servers }), revision: 'r1' });
  const entryOf = (name: string) => ({ [name]: { command: 'node', args: ['server.js'] } });
  const serverNamed = (name: string) => listed({ name, transport: 'http', target: 'https://mcp.example.test/mcp', oauth: { signedIn: false } });

  it.each(names)('%s, not in the file: the form and the OAuth sheet say where it is defined', async (name) => {
    vi.spyOn(localMcpApi, 'read').mockResolvedValue(fileOf({ other: { url: 'https://mcp.example.test/other' } }));
    const shown = `${name} is defined in ${PATH}: edit it there (Edit mcp.json opens this folder’s own file only).`;
    const dialog = render(<McpServerDialog open folder={null} folderName={null} server={serverNamed(name)} onClose={() => {}} onDone={() => {}} />);
    expect(await screen.findByText(shown)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    dialog.unmount();
    render(<McpOAuthSheet folder={null} server={serverNamed(name)} onClose={() => {}} onSaved={() => {}} />);
    expect(await screen.findByText(shown)).toBeTruthy();
  });

  it.each(names)('%s, in the file: the form opens with its entry and saves it under its name', async (name) => {
    const writes: string[] = [];
    vi.spyOn(localMcpApi, 'read').mockResolvedValue(fileOf(entryOf(name)));
    vi.spyOn(localMcpApi, 'write').mockImplementation((text) => {
      writes.push(text);
      return Promise.resolve(fileOf(entryOf(name)));
    });
    const onDone = vi.fn();
    render(<McpServerDialog open folder={null} folderName={null} server={listed({ name })} onClose={() => {}} onDone={onDone} />);
    await waitFor(() => expect((screen.getByLabelText('Command') as HTMLInputElement).value).toBe('node server.js'));
    fireEvent.change(screen.getByLabelText('Description'), { target: { value: 'Its own entry' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith(`${name} saved. Changes reach new local tasks.`, name));
    const servers = (JSON.parse(writes[0] ?? '{}') as { mcpServers: Record<string, unknown> }).mcpServers;
    expect(Object.keys(servers)).toEqual([name]);
    expect(Object.getOwnPropertyDescriptor(servers, name)?.value).toEqual({ command: 'node', args: ['server.js'], description: 'Its own entry' });
  });
});

/** Spies on every call that changes something, in the order they are made. */
function record(write: () => Promise<unknown>) {
  const calls: string[] = [];
  vi.spyOn(localMcpApi, 'write').mockImplementation(() => {
    calls.push('write');
    return write() as Promise<McpConfigFile>;
  });
  vi.spyOn(localMcpApi, 'setSecret').mockImplementation((_folder, name, key, value) => {
    calls.push(`secret ${name}.${key}=${String(value)}`);
    return Promise.resolve(added);
  });
  vi.spyOn(localMcpApi, 'setClientSecret').mockImplementation((_folder, name, secret) => {
    calls.push(`client secret ${name}=${String(secret)}`);
    return Promise.resolve(added);
  });
  vi.spyOn(localMcpApi, 'signOut').mockImplementation((_folder, name) => {
    calls.push(`sign out ${name}`);
    return Promise.resolve(added);
  });
  return calls;
}

describe('saving an edit writes the file before it forgets what was kept for the old settings', () => {
  const command = { command: 'node', args: ['server.js'], env: { API_KEY: '${secret:API_KEY}' } };
  const oauth = { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } };

  async function editDialog(entry: Record<string, unknown>, server: McpServer) {
    vi.spyOn(localMcpApi, 'read').mockResolvedValue(fileWith(entry));
    const onDone = vi.fn();
    render(<McpServerDialog open folder={null} folderName={null} server={server} onClose={() => {}} onDone={onDone} />);
    await waitFor(() => expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('srv'));
    return onDone;
  }
  const renameWithSecret = async () => {
    const onDone = await editDialog(command, listed({ secrets: [{ key: 'API_KEY', saved: true }] }));
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'srv2' } });
    fireEvent.change(screen.getByLabelText('Value of API_KEY'), { target: { value: 'typed-again' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    return onDone;
  };
  const newClient = async () => {
    const onDone = await editDialog(oauth, listed({ transport: 'http', target: oauth.url, oauth: { signedIn: true, clientSecret: 'saved' } }));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-2' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'new-secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    return onDone;
  };

  it.each([
    { what: 'a renamed server with a saved value, on a conflict', edit: renameWithSecret, failure: CONFLICT, shown: 'Its file was changed outside the app since this opened: close and open it again.' },
    { what: 'a renamed server with a saved value, on a full disk', edit: renameWithSecret, failure: FULL, shown: 'No space left on device' },
    { what: 'a new client id with its secret, on a conflict', edit: newClient, failure: CONFLICT, shown: 'Its file was changed outside the app since this opened: close and open it again.' },
  ])('$what: nothing is forgotten when the write fails', async ({ edit, failure, shown }) => {
    const calls = record(() => Promise.reject(failure));
    const onDone = await edit();
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(calls).toEqual(['write']);
    expect(onDone).not.toHaveBeenCalled();
  });

  it('a rename that is written forgets the old name’s values after the write, then keeps them under the new name', async () => {
    const calls = record(() => Promise.resolve(fileWith(command)));
    const onDone = await renameWithSecret();
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv2 saved. Changes reach new local tasks.', 'srv2'));
    expect(calls).toEqual(['write', 'secret srv.API_KEY=null', 'secret srv2.API_KEY=typed-again']);
  });

  it('an SSE server with its own client opens with its OAuth settings, and a changed scope is written into them', async () => {
    const sse = { type: 'sse', url: 'https://mcp.example.test/sse', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } };
    const written: string[] = [];
    record(() => Promise.resolve(fileWith(sse)));
    vi.mocked(localMcpApi.write).mockImplementation((text) => {
      written.push(text);
      return Promise.resolve(fileWith(sse));
    });
    const onDone = await editDialog(sse, listed({ transport: 'sse', target: sse.url, oauth: { signedIn: false } }));
    expect((screen.getByLabelText('Client ID') as HTMLInputElement).value).toBe('app-1');
    fireEvent.change(screen.getByLabelText('Scopes'), { target: { value: 'mcp.tools' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv saved. Changes reach new local tasks.', 'srv'));
    expect((JSON.parse(written[0] ?? '{}') as { mcpServers: Record<string, unknown> }).mcpServers.srv).toEqual({ ...sse, oauth: { ...sse.oauth, scope: 'mcp.tools' } });
  });

  it('a new client id that is written replaces the saved client secret after the write', async () => {
    const calls = record(() => Promise.resolve(fileWith(oauth)));
    const onDone = await newClient();
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv saved. Changes reach new local tasks.', 'srv'));
    expect(calls).toEqual(['write', 'client secret srv=new-secret']);
  });
});

describe('the OAuth sheet writes the file before it signs out', () => {
  const entry = { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } };
  const server = listed({ transport: 'http', target: entry.url, oauth: { signedIn: true, clientSecret: 'saved' } });

  async function changeClient() {
    vi.spyOn(localMcpApi, 'read').mockResolvedValue(fileWith(entry));
    const onSaved = vi.fn();
    render(<McpOAuthSheet folder={null} server={server} onClose={() => {}} onSaved={onSaved} />);
    await waitFor(() => expect((screen.getByLabelText('Client ID') as HTMLInputElement).value).toBe('app-1'));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-2' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'new-secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save and sign in' }));
    return onSaved;
  }

  it.each([
    { failure: CONFLICT, shown: 'Its file was changed outside the app since this opened: close and open it again.' },
    { failure: FULL, shown: 'No space left on device' },
  ])('a failed write ($shown) keeps the sign-in and the saved client secret', async ({ failure, shown }) => {
    const calls = record(() => Promise.reject(failure));
    const onSaved = await changeClient();
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(calls).toEqual(['write']);
    expect(onSaved).not.toHaveBeenCalled();
  });

  it('a written change signs out of the old client and keeps the new secret', async () => {
    const calls = record(() => Promise.resolve(fileWith(entry)));
    const onSaved = await changeClient();
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith('srv’s OAuth settings saved. Signing in…'));
    expect(calls).toEqual(['write', 'sign out srv', 'client secret srv=new-secret']);
  });
});

/** The file as the host keeps it: a write with an older revision is a conflict. */
function fileOnDisk(entry: Record<string, unknown>) {
  let current = fileWith(entry);
  let count = 0;
  const writes: string[] = [];
  vi.spyOn(localMcpApi, 'read').mockImplementation(() => Promise.resolve(current));
  vi.spyOn(localMcpApi, 'write').mockImplementation((text, revision) => {
    writes.push(revision);
    if (revision !== current.revision) return Promise.reject({ kind: 'conflict', message: 'changed', current });
    count += 1;
    current = { ...current, text, revision: `r1.${String(count)}` };
    return Promise.resolve(current);
  });
  return writes;
}

describe('a step after the write that fails says the file was saved, and a retry goes on from what was written', () => {
  const oauth = { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } };
  const command = { command: 'node', args: ['server.js'], env: { API_KEY: '${secret:API_KEY}' } };

  it.each([
    {
      what: 'a secret value',
      entry: command,
      server: listed({ secrets: [{ key: 'API_KEY', saved: true }] }),
      fill: () => fireEvent.change(screen.getByLabelText('Value of API_KEY'), { target: { value: 'typed' } }),
      fail: () => vi.spyOn(localMcpApi, 'setSecret').mockRejectedValueOnce(new Error('no keyring')).mockResolvedValue(added),
      shown: 'srv was saved, but a secret value was not saved (no keyring). Save again to keep it.',
    },
    {
      what: 'the client secret',
      entry: oauth,
      server: listed({ transport: 'http', target: oauth.url, oauth: { signedIn: false, clientSecret: 'saved' } }),
      fill: () => fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'new-secret' } }),
      fail: () => vi.spyOn(localMcpApi, 'setClientSecret').mockRejectedValueOnce(new Error('no keyring')).mockResolvedValue(added),
      shown: 'srv was saved, but its client secret was not saved (no keyring). Save again, or set it in its OAuth settings.',
    },
  ])('$what', async ({ entry, server, fill, fail, shown }) => {
    const writes = fileOnDisk(entry);
    const step = fail();
    const onDone = vi.fn();
    render(<McpServerDialog open folder={null} folderName={null} server={server} onClose={() => {}} onDone={onDone} />);
    await waitFor(() => expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('srv'));
    fill();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(onDone).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv saved. Changes reach new local tasks.', 'srv'));
    expect(writes).toEqual(['r1', 'r1.1']);
    expect(step).toHaveBeenCalledTimes(2);
  });

  it('closing the form after such a failure tells the list, with what did not follow', async () => {
    fileOnDisk(command);
    vi.spyOn(localMcpApi, 'setSecret').mockRejectedValue(new Error('no keyring'));
    const onDone = vi.fn();
    render(<McpServerDialog open folder={null} folderName={null} server={listed({ secrets: [{ key: 'API_KEY', saved: true }] })} onClose={() => {}} onDone={onDone} />);
    await waitFor(() => expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('srv'));
    fireEvent.change(screen.getByLabelText('Value of API_KEY'), { target: { value: 'typed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText(/^srv was saved, but a secret value was not saved/);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onDone).toHaveBeenCalledWith('srv was saved, but a secret value was not saved (no keyring). Save again to keep it.', 'srv', { failed: true });
  });
});

describe('the OAuth sheet after its file was written', () => {
  const entry = { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' } };
  const server = listed({ transport: 'http', target: entry.url, oauth: { signedIn: true, clientSecret: 'saved' } });

  async function changeClient() {
    const onSaved = vi.fn();
    render(<McpOAuthSheet folder={null} server={server} onClose={() => {}} onSaved={onSaved} />);
    await waitFor(() => expect((screen.getByLabelText('Client ID') as HTMLInputElement).value).toBe('app-1'));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-2' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'new-secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save and sign in' }));
    return onSaved;
  }

  it('a failed client secret says so, and saving again goes on from the written file', async () => {
    const writes = fileOnDisk(entry);
    vi.spyOn(localMcpApi, 'signOut').mockResolvedValue(added);
    const secret = vi.spyOn(localMcpApi, 'setClientSecret').mockRejectedValueOnce(new Error('no keyring')).mockResolvedValue(added);
    const onSaved = await changeClient();
    expect(await screen.findByText('srv’s OAuth settings were saved, but its client secret was not saved (no keyring). Save again to keep it.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save and sign in' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith('srv’s OAuth settings saved. Signing in…'));
    expect(writes).toEqual(['r1', 'r1.1']);
    expect(secret).toHaveBeenCalledTimes(2);
    expect(localMcpApi.signOut).toHaveBeenCalledTimes(1);
  });

  it('a failed sign-out says the new client is in the file and offers the sign-out again', async () => {
    const writes = fileOnDisk(entry);
    const signOut = vi.spyOn(localMcpApi, 'signOut').mockRejectedValueOnce(new Error('provider unreachable')).mockResolvedValue(added);
    vi.spyOn(localMcpApi, 'setClientSecret').mockResolvedValue(added);
    const onSaved = await changeClient();
    expect(await screen.findByText('srv’s OAuth settings were saved, but signing out of its old client failed (provider unreachable). The new client is in its file: sign out again.')).toBeTruthy();
    expect(localMcpApi.setClientSecret).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Sign out again' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith('srv’s OAuth settings saved. Signing in…'));
    expect(signOut).toHaveBeenCalledTimes(2);
    expect(localMcpApi.setClientSecret).toHaveBeenCalledWith(null, 'srv', 'new-secret');
    expect(writes).toEqual(['r1']);
  });
});
