import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter, MemoryRouter, RouterProvider } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { placeholderSlots, setPlatform, ShellSlotsProvider, type Platform } from '../../shell';
import { httpError, localMcpRuns as localRuns, withoutLocalMcp } from '../shared/testing';
import { CustomizeHome, CustomizeScreen } from './CustomizeScreen';
import { POLL_MS } from './oauthPopup';
import type { ComponentRow, InstalledPlugin, PluginDetail } from './plugins';
import { pluginsApi } from './pluginsApi';
import { useOAuthPopup } from './shared';

function LocalServers() {
  return <p>the servers of this computer</p>;
}
const slots = { ...placeholderSlots, screens: { ...placeholderSlots.screens, localMcp: LocalServers } };

function open(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <ShellSlotsProvider slots={slots}>
        <CustomizeHome />
      </ShellSlotsProvider>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  setPlatform({ localRuns } as unknown as Platform);
  vi.spyOn(pluginsApi, 'status').mockResolvedValue({ canInstallForTeam: false, canInstallForOrg: false });
});
afterEach(() => {
  cleanup();
  setPlatform(null);
});

describe('the servers of this computer do not wait for the cloud', () => {
  it.each([
    { what: 'the plugin list fails', installed: () => Promise.reject(httpError(503, { error: { code: 'unavailable', message: 'Try again later.' } })) },
    { what: 'the plugin list is still loading', installed: () => new Promise<never>(() => {}) },
  ])('while $what, MCPs · This computer shows them', async ({ installed }) => {
    vi.spyOn(pluginsApi, 'installed').mockImplementation(installed);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('the servers of this computer')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
  });

  it('the plugins’ own servers beside them still say why they are missing', async () => {
    vi.spyOn(pluginsApi, 'installed').mockRejectedValue(httpError(503, { error: { code: 'unavailable', message: 'Try again later.' } }));
    open('/agent/customize?tab=mcps');
    expect(await screen.findByText('Plugins could not be loaded')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
    expect(screen.queryByText('the servers of this computer')).toBeNull();
  });
});

describe('the tab of this computer’s servers', () => {
  it.each(withoutLocalMcp)('is not offered in $what', async ({ runs }) => {
    setPlatform({ localRuns: runs } as unknown as Platform);
    vi.spyOn(pluginsApi, 'installed').mockResolvedValue([]);
    vi.spyOn(pluginsApi, 'components').mockResolvedValue([]);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('No tool servers yet: they come with plugins.')).toBeTruthy();
    expect(screen.queryByRole('tab', { name: 'This computer' })).toBeNull();
    expect(screen.queryByText('the servers of this computer')).toBeNull();
  });

  it('is offered with a task library folder and the mcp.json commands', async () => {
    vi.spyOn(pluginsApi, 'installed').mockResolvedValue([]);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('the servers of this computer')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
  });
});

describe('a tool server sign-in started on the customize screens', () => {
  const needsSignIn = (name: string): InstalledPlugin => ({
    pluginId: name, name, displayName: name, logoUrl: '', scope: 'user', status: 'needs_connection', removable: true,
    servers: [{ componentId: `${name}:mcp`, serverName: name, setup: 'connect', connection: { status: 'pending' } }],
  });
  const installed = [needsSignIn('linear'), needsSignIn('sentry')];
  const row = (plugin: InstalledPlugin): ComponentRow => ({
    componentId: `${plugin.name}:mcp`, plugin: plugin.name, pluginDisplayName: plugin.displayName, logoUrl: '', scope: 'user', name: plugin.name, command: '', model: '',
    rule: null, server: { status: 'needs_connection', tools: null }, description: '', sourceUrl: '', canToggle: false, enabled: true,
  });
  const detail: PluginDetail = {
    id: 'linear', name: 'linear', displayName: 'linear', logoUrl: '', verified: false, repositoryUrl: '', latestVersion: null, summary: '', description: '', categories: [],
    counts: { skill: 0, agent: 0, rule: 0, mcp: 1 }, updatedAt: '', install: installed[0]!, components: [],
  };

  let polls: ReturnType<typeof vi.fn<() => void>>;
  beforeEach(() => {
    vi.useFakeTimers();
    setPlatform({ localRuns, openExternal: () => Promise.resolve(null), config: { webAppOrigin: 'https://app.vantorelle.example' } } as unknown as Platform);
    // The sign-in goes to the system browser: no window of this page.
    vi.spyOn(window, 'open').mockReturnValue(null);
    polls = vi.fn<() => void>();
    // The screens' own loads pass an abort signal; the sign-in's polls do not.
    vi.spyOn(pluginsApi, 'installed').mockImplementation((signal?: AbortSignal) => {
      if (!signal) polls();
      return Promise.resolve(installed);
    });
    vi.spyOn(pluginsApi, 'catalog').mockResolvedValue({ items: [], total: 0 });
    vi.spyOn(pluginsApi, 'components').mockResolvedValue(installed.map(row));
    vi.spyOn(pluginsApi, 'plugin').mockResolvedValue(detail);
    vi.spyOn(pluginsApi, 'startConnection').mockResolvedValue('https://idp.example/authorize');
  });
  afterEach(() => {
    useOAuthPopup.getState().cancel();
    vi.useRealTimers();
  });

  const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
  /** The customize screens, with another screen to leave them for. */
  async function show(path: string) {
    const router = createMemoryRouter(
      [
        { path: '/agent/customize', element: <CustomizeScreen /> },
        { path: '/agent/customize/plugins/:pluginId', element: <CustomizeScreen /> },
        { path: '/agent/chat', element: <p>elsewhere</p> },
      ],
      { initialEntries: [path] },
    );
    render(
      <ShellSlotsProvider slots={slots}>
        <RouterProvider router={router} />
      </ShellSlotsProvider>,
    );
    await settle();
    return router;
  }
  const button = (name: string) => screen.getAllByRole('button', { name })[0] as HTMLButtonElement;
  /** Starts the first server's sign-in and lets it poll once. */
  async function startFirst(connect: string) {
    fireEvent.click(button(connect));
    await settle();
    expect(button('Waiting for sign-in…').disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(POLL_MS));
    expect(polls).toHaveBeenCalledTimes(1);
  }
  async function expectNoMorePolls() {
    const before = polls.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(POLL_MS * 5));
    expect(polls).toHaveBeenCalledTimes(before);
    expect(useOAuthPopup.getState()).toMatchObject({ phase: 'idle', componentId: null, refused: null });
  }

  it.each([
    { where: 'the marketplace', path: '/agent/customize', connect: 'Connect', connects: 2 },
    { where: 'the tool servers tab', path: '/agent/customize?tab=mcps', connect: 'Connect', connects: 2 },
    { where: 'the plugin page', path: '/agent/customize/plugins/linear', connect: 'Connect linear', connects: 1 },
  ])('on $where, its Cancel stops the polling at once and offers every Connect again', async ({ path, connect, connects }) => {
    await show(path);
    await startFirst(connect);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expectNoMorePolls();
    expect(screen.queryByRole('button', { name: 'Waiting for sign-in…' })).toBeNull();
    const offered = screen.getAllByRole('button', { name: connect }) as HTMLButtonElement[];
    expect(offered.map((b) => b.disabled)).toEqual(Array<boolean>(connects).fill(false));
  });

  it('leaving the screens stops it, and going from the list to a plugin’s page does not', async () => {
    const router = await show('/agent/customize');
    await startFirst('Connect');
    await act(() => router.navigate('/agent/customize/plugins/linear'));
    await settle();
    expect(useOAuthPopup.getState()).toMatchObject({ phase: 'waiting', componentId: 'linear:mcp' });
    expect(button('Waiting for sign-in…').disabled).toBe(true);
    await act(() => router.navigate('/agent/chat'));
    expect(screen.getByText('elsewhere')).toBeTruthy();
    await expectNoMorePolls();
  });

  it('another server’s Connect while it waits says why nothing happens, and offers its Cancel', async () => {
    await show('/agent/customize');
    await startFirst('Connect');
    fireEvent.click(button('Connect'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('The sign-in to linear is still waiting. Cancel it to connect another server.');
    expect(pluginsApi.startConnection).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel that sign-in' }));
    await expectNoMorePolls();
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getAllByRole('button', { name: 'Connect' }) as HTMLButtonElement[]).map((b) => b.disabled)).toEqual([false, false]);
  });
});
