// A tool server sign-in started where a task is written: the composer's mention picker and the
// plugin notice above it, through the plugins area's one sign-in. Its Cancel stops the polling,
// a Connect refused for another sign-in says why, only a finished sign-in counts as connected,
// and closing the task view ends it.
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Composer } from '../agent/composer/Composer';
import { ComposerPluginsContext, useSignInEndsWithView } from '../agent/composer/usePlugins';
import { PluginNotice } from '../agent/chat/Notices';
import { pluginSyncStore } from '../agent/session/pluginSync';
import { pluginCommands } from '../configuration/customize/commands';
import { POLL_MS } from '../configuration/customize/oauthPopup';
import type { InstalledPlugin } from '../configuration/customize/plugins';
import { pluginsApi } from '../configuration/customize/pluginsApi';
import { CUSTOMIZE, useOAuthPopup } from '../configuration/customize/shared';
import { setPlatform, type Platform } from '../shell';
import { composerPlugins } from './composerPlugins';

const server = (name: string, status: string) => ({ componentId: `${name}:mcp`, serverName: name, setup: 'connect', connection: { status } });
const plugin = (name: string, status: string): InstalledPlugin => ({
  pluginId: name, name, displayName: name, logoUrl: '', scope: 'user', status: 'needs_connection', removable: true, servers: [server(name, status)],
});

let installed: InstalledPlugin[];
let polls: number;

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  // The switch measures itself; jsdom has no ResizeObserver.
  vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
  setPlatform({ openExternal: () => Promise.resolve(null), config: { webAppOrigin: 'https://app.vantorelle.example' } } as unknown as Platform);
  // The sign-in goes to the system browser: no window of this page.
  vi.spyOn(window, 'open').mockReturnValue(null);
  installed = [plugin('linear', 'pending'), plugin('sentry', 'pending')];
  polls = 0;
  vi.spyOn(pluginsApi, 'installed').mockImplementation(() => {
    polls += 1;
    return Promise.resolve(installed);
  });
  vi.spyOn(pluginsApi, 'startConnection').mockResolvedValue('https://idp.example/authorize');
  vi.spyOn(pluginsApi, 'commands').mockResolvedValue({
    tools: ['linear', 'sentry'].map((name) => ({ componentId: `${name}:mcp`, plugin: name, serverName: name, enabled: true, status: 'needs_connection' })),
    skills: [],
    agents: [],
  });
});
afterEach(() => {
  cleanup();
  useOAuthPopup.getState().cancel();
  pluginCommands.clear();
  setPlatform(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const poll = () => act(() => vi.advanceTimersByTimeAsync(POLL_MS));
async function expectNoMorePolls() {
  const before = polls;
  await act(() => vi.advanceTimersByTimeAsync(POLL_MS * 5));
  expect(polls).toBe(before);
  expect(useOAuthPopup.getState()).toMatchObject({ phase: 'idle', componentId: null });
}

/** Renders the composer (below `above`, when given) and opens its picker's list of tool servers. */
async function openTools(above?: ReactNode) {
  render(
    <MemoryRouter>
      <ComposerPluginsContext.Provider value={composerPlugins()}>
        {above}
        <Composer onSubmit={() => {}} />
      </ComposerPluginsContext.Provider>
    </MemoryRouter>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Add skills, agents, tools or files' }));
  fireEvent.click(await screen.findByRole('option', { name: 'Tools' }));
  await screen.findByRole('option', { name: 'sentry' });
}
/** The Connect of a tool server in the picker. */
const connectOf = (name: string) => screen.getByRole('option', { name }).querySelector('button') as HTMLButtonElement;
/** A plugin sync of task t1 whose two servers wait for a sign-in. */
const syncNeedingSignIns = () =>
  pluginSyncStore.getState().put('t1', { revision: 'r', plugins: [], notReady: ['linear', 'sentry'].map((name) => ({ server: name, componentId: `${name}:mcp`, setup: 'connect' })) }, true);

describe('the mention picker', () => {
  it('reads "Waiting for sign-in…" beside a Cancel that stops the polling', async () => {
    await openTools();
    fireEvent.click(connectOf('linear'));
    expect((await screen.findByRole('button', { name: 'Waiting for sign-in…' })).hasAttribute('disabled')).toBe(true);
    await poll();
    expect(polls).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expectNoMorePolls();
    expect(screen.getAllByRole('button', { name: 'Connect' })).toHaveLength(2);
  });

  it('answers a Connect pressed while another sign-in waits, and offers that one’s Cancel', async () => {
    await openTools();
    fireEvent.click(connectOf('linear'));
    await screen.findByRole('button', { name: 'Waiting for sign-in…' });
    fireEvent.click(connectOf('sentry'));
    expect((await screen.findByRole('alert')).textContent).toContain('The sign-in to linear is still waiting. Cancel it to connect another server.');
    expect(pluginsApi.startConnection).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel that sign-in' }));
    await expectNoMorePolls();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('the plugin notice above the box', () => {
  beforeEach(syncNeedingSignIns);
  const connected = () => pluginSyncStore.getState().connected.t1 ?? [];
  const notice = () => render(<PluginNotice threadId="t1" plugins={composerPlugins()} />);

  it.each([
    { ending: 'a Cancel', end: () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
    { ending: 'a Cancel offered beside a Connect it refused', end: async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Connect sentry' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Cancel that sign-in' }));
    } },
  ])('a sign-in ended by $ending marks no server connected', async ({ end }) => {
    notice();
    fireEvent.click(screen.getByRole('button', { name: 'Connect linear' }));
    await screen.findByRole('button', { name: 'Waiting for sign-in…' });
    await end();
    await expectNoMorePolls();
    expect(connected()).toEqual([]);
    expect(screen.getByRole('button', { name: 'Connect linear' })).toBeTruthy();
  });

  it('a finished sign-in marks its server connected, and reads the commands again', async () => {
    notice();
    fireEvent.click(screen.getByRole('button', { name: 'Connect linear' }));
    await screen.findByRole('button', { name: 'Waiting for sign-in…' });
    installed = [plugin('linear', 'active'), plugin('sentry', 'pending')];
    const asked = vi.mocked(pluginsApi.commands).mock.calls.length;
    await poll();
    expect(connected()).toEqual(['linear:mcp']);
    expect(screen.queryByRole('button', { name: 'Connect linear' })).toBeNull();
    expect(vi.mocked(pluginsApi.commands).mock.calls.length).toBe(asked + 1);
  });
});

describe('the picker and the notice together', () => {
  beforeEach(syncNeedingSignIns);

  it.each([
    { where: 'the notice', press: () => fireEvent.click(screen.getByRole('button', { name: 'Connect sentry' })), shownIn: () => screen.getByRole('status', { name: 'Plugins' }) },
    { where: 'the picker', press: () => fireEvent.click(connectOf('sentry')), shownIn: () => screen.getByRole('dialog') },
  ])('a Connect refused in $where says why there only, until the sign-in that refused it ends', async ({ press, shownIn }) => {
    await openTools(<PluginNotice threadId="t1" plugins={composerPlugins()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Connect linear' }));
    await poll();
    press();
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('The sign-in to linear is still waiting. Cancel it to connect another server.');
    expect(screen.getAllByRole('alert')).toEqual([alert]);
    expect(shownIn().contains(alert)).toBe(true);
    act(() => useOAuthPopup.getState().cancel());
    await expectNoMorePolls();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('closing the task view', () => {
  it('ends the sign-in its composer started, not one the customize screens started', async () => {
    const view = renderHook(() => useSignInEndsWithView(composerPlugins()));
    void composerPlugins().connect('linear:mcp', 'linear');
    await poll();
    expect(useOAuthPopup.getState()).toMatchObject({ phase: 'waiting', owner: 'composer' });
    view.unmount();
    await expectNoMorePolls();

    const again = renderHook(() => useSignInEndsWithView(composerPlugins()));
    void useOAuthPopup.getState().start('sentry:mcp', { serverName: 'sentry', owner: CUSTOMIZE });
    await poll();
    again.unmount();
    expect(useOAuthPopup.getState()).toMatchObject({ phase: 'waiting', componentId: 'sentry:mcp' });
  });
});
