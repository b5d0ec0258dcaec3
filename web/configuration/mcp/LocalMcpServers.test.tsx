import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localFoldersStore, resetSessionState, resourceCache, setPlatform, type Platform } from '../../shell';
import { TooltipProvider } from '../../shell/ui';
import { deferred, localMcpRuns, withoutLocalMcp } from '../shared/testing';
import { localMcpApi, SignInCancelled, type McpListing } from './localMcpApi';
import { cacheKey, LocalMcpScreen, LocalMcpServers } from './LocalMcpServers';
import { mcpServer } from './testing';

const listing = (state: 'configured' | 'connected'): McpListing => ({
  servers: [mcpServer({ name: 'files', state, toolCount: state === 'connected' ? 3 : null })],
  problems: [],
  workspaceTrusted: true,
});

beforeEach(() => {
  setPlatform({ localRuns: { libraryDir: '/lib', folders: { list: async () => [] } } } as unknown as Platform);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setPlatform(null);
});

/** Every listing is held until the test answers it, by whether it connects (a check) or not. */
function holdListings() {
  const answers = new Map<boolean, ReturnType<typeof deferred<McpListing>>[]>([
    [false, []],
    [true, []],
  ]);
  vi.spyOn(localMcpApi, 'list').mockImplementation((_folder, connect) => {
    const answer = deferred<McpListing>();
    answers.get(connect)?.push(answer);
    return answer.promise;
  });
  render(
    <TooltipProvider>
      <LocalMcpServers />
    </TooltipProvider>,
  );
  return answers;
}

/** The first listing shown; then the check that follows it and a listing on a window focus, both held. */
async function checkBesideFocusListing() {
  const answers = holdListings();
  await vi.waitFor(() => expect(answers.get(false)).toHaveLength(1));
  await act(async () => answers.get(false)?.[0]?.resolve(listing('configured')));
  await vi.waitFor(() => expect(answers.get(true)).toHaveLength(1));
  act(() => void window.dispatchEvent(new Event('focus')));
  await vi.waitFor(() => expect(answers.get(false)).toHaveLength(2));
  return answers;
}

describe('local MCP servers', () => {
  it.each(withoutLocalMcp)('are not shown in $what, which says so', ({ runs }) => {
    setPlatform({ localRuns: runs } as unknown as Platform);
    render(<LocalMcpScreen />);
    expect(screen.getByText('Local tasks are not available in this app.')).toBeTruthy();
    expect(screen.queryByTestId('local-mcp')).toBeNull();
  });

  it('are shown in an app whose local runs offer them', async () => {
    setPlatform({ localRuns: { ...localMcpRuns, folders: { list: async () => [] } } } as unknown as Platform);
    vi.spyOn(localMcpApi, 'list').mockReturnValue(new Promise(() => {}));
    render(
      <TooltipProvider>
        <LocalMcpScreen />
      </TooltipProvider>,
    );
    expect(await screen.findByTestId('local-mcp')).toBeTruthy();
    expect(screen.queryByText('Local tasks are not available in this app.')).toBeNull();
  });

  it('a window focus during a check neither loses its result nor leaves "Checking…"', async () => {
    // Every listing is held until the test answers it.
    const asked: { connect: boolean; answer: ReturnType<typeof deferred<McpListing>> }[] = [];
    vi.spyOn(localMcpApi, 'list').mockImplementation((_folder, connect) => {
      const answer = deferred<McpListing>();
      asked.push({ connect, answer });
      return answer.promise;
    });
    const nextAsked = async (connect: boolean) => {
      await vi.waitFor(() => expect(asked[0]?.connect).toBe(connect));
      return (asked.shift() as (typeof asked)[number]).answer;
    };
    render(
      <TooltipProvider>
        <LocalMcpServers />
      </TooltipProvider>,
    );
    (await nextAsked(false)).resolve(listing('configured'));
    const check = await nextAsked(true);
    await screen.findByRole('button', { name: 'Checking…' });

    // The user comes back from the browser while the check runs: a quick listing, answered first.
    act(() => void window.dispatchEvent(new Event('focus')));
    const quick = await nextAsked(false);
    await act(async () => quick.resolve(listing('configured')));
    await act(async () => check.resolve(listing('connected')));

    expect(screen.queryByText('Connected · 3 tools')).not.toBeNull();
    expect((screen.getByRole('button', { name: 'Check' }) as HTMLButtonElement).disabled).toBe(false);
    expect(resourceCache.get(cacheKey(null))).toEqual(listing('connected'));

    // The next quick listing keeps the check's result.
    act(() => void window.dispatchEvent(new Event('focus')));
    await act(async () => (await nextAsked(false)).resolve(listing('configured')));
    expect(screen.queryByText('Connected · 3 tools')).not.toBeNull();
  });

  it('a quick listing that lands after a check began is not shown over it', async () => {
    // A focus listing begun before a Check press; the check answers first.
    const answers = await checkBesideFocusListing();
    await act(async () => answers.get(true)?.[0]?.resolve(listing('connected')));
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    await vi.waitFor(() => expect(answers.get(true)).toHaveLength(2));
    await act(async () => answers.get(false)?.[1]?.resolve({ ...listing('configured'), problems: [{ file: '/f', server: null, message: 'stale' }] }));
    expect(screen.queryByText(/stale/)).toBeNull();
    await act(async () => answers.get(true)?.[1]?.resolve(listing('connected')));
    expect((screen.getByRole('button', { name: 'Check' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('listings asked for in a session that has ended since are kept and shown nowhere', async () => {
    const answers = await checkBesideFocusListing();
    act(() => resetSessionState());
    await act(async () => answers.get(false)?.[1]?.resolve({ ...listing('configured'), problems: [{ file: '/f', server: null, message: 'the old account’s' }] }));
    await act(async () => answers.get(true)?.[0]?.resolve(listing('connected')));
    expect(resourceCache.get(cacheKey(null))).toBeUndefined();
    expect(screen.queryByText(/the old account’s/)).toBeNull();
    expect(screen.queryByText('Connected · 3 tools')).toBeNull();
  });
});

describe('each server’s menu', () => {
  // The sheet's switch measures itself; jsdom has no ResizeObserver.
  beforeEach(() => vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} }));
  afterEach(() => vi.unstubAllGlobals());

  /** Opens the server's menu as the keyboard does (it opens on a key or a pointer press, not a click). */
  function openMenu(name: string) {
    const trigger = screen.getByRole('button', { name: `More for ${name}` });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'Enter' });
  }

  it.each([
    { transport: 'http' as const, target: 'https://mcp.example.test/mcp', offered: true },
    { transport: 'sse' as const, target: 'https://mcp.example.test/sse', offered: true },
    { transport: 'stdio' as const, target: 'node server.js', offered: false },
  ])('a $transport server: "OAuth settings" offered: $offered (it opens the server’s sheet)', async ({ transport, target, offered }) => {
    const server = mcpServer({ name: 'remote', transport, target, oauth: transport === 'stdio' ? null : { signedIn: true } });
    vi.spyOn(localMcpApi, 'list').mockResolvedValue({ servers: [server], problems: [], workspaceTrusted: true });
    vi.spyOn(localMcpApi, 'read').mockReturnValue(new Promise(() => {}));
    render(
      <TooltipProvider>
        <LocalMcpServers />
      </TooltipProvider>,
    );
    await screen.findByTestId('mcp-server-remote');
    openMenu('remote');
    await screen.findByRole('menuitem', { name: 'Edit…' });
    const item = screen.queryByRole('menuitem', { name: 'OAuth settings' });
    expect(item !== null).toBe(offered);
    if (!item) return;
    fireEvent.click(item);
    expect(await screen.findByRole('dialog', { name: 'OAuth sign-in · remote' })).toBeTruthy();
  });
});

describe('a sign-in belongs to the scope it was run in', () => {
  const PROJECT = '/work/proj';
  const github = (source: 'user' | 'project') =>
    mcpServer({ name: 'github', source, file: source === 'user' ? '/home/u/.vantorelle/mcp.json' : `${PROJECT}/.vantorelle/mcp.json`, transport: 'http', target: 'https://mcp.example.test/mcp', oauth: { signedIn: false } });
  // The global servers name "github", and so does the folder's own file, with another entry.
  const listings = new Map<string | null, McpListing>([
    [null, { servers: [github('user')], problems: [], workspaceTrusted: true }],
    [PROJECT, { servers: [github('project')], problems: [], workspaceTrusted: true }],
  ]);

  beforeEach(() => {
    localFoldersStore().setState({ folders: [{ path: PROJECT, name: 'proj' }], loaded: true });
    vi.spyOn(localMcpApi, 'list').mockImplementation((folder) => Promise.resolve(listings.get(folder) as McpListing));
  });
  afterEach(() => localFoldersStore().setState({ folders: [], loaded: false }));

  const showFolder = async (folder: string | null) => {
    fireEvent.change(screen.getByLabelText('Which servers'), { target: { value: folder ?? '' } });
    const source = folder === null ? 'Global' : 'This folder';
    await vi.waitFor(() => expect(screen.getByTestId('mcp-server-github').textContent).toContain(source));
  };
  const open = async () => {
    render(
      <TooltipProvider>
        <LocalMcpServers />
      </TooltipProvider>,
    );
    await screen.findByTestId('mcp-server-github');
  };

  it('a server that refused to register the app asks for its own client only where it was signed in to', async () => {
    vi.spyOn(localMcpApi, 'signIn').mockRejectedValue(new Error('The server does not support dynamic client registration.'));
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('button', { name: 'Set it up' })).toBeTruthy();
    await showFolder(PROJECT);
    expect(screen.queryByRole('button', { name: 'Set it up' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
    await showFolder(null);
    expect(screen.getByRole('button', { name: 'Set it up' })).toBeTruthy();
  });

  it('a sign-in under way offers its Cancel only beside the server it signs in to', async () => {
    vi.spyOn(localMcpApi, 'signIn').mockImplementation(
      (_folder, _name, _open, signal) => new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(new SignInCancelled()))),
    );
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('button', { name: 'Cancel' })).toBeTruthy();
    await showFolder(PROJECT);
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    // One sign-in at a time: the folder's own server waits for it.
    expect((screen.getByRole('button', { name: 'Sign in' }) as HTMLButtonElement).disabled).toBe(true);
    await showFolder(null);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await vi.waitFor(() => expect((screen.getByRole('button', { name: 'Sign in' }) as HTMLButtonElement).disabled).toBe(false));
  });
});

