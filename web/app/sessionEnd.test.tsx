// One account's data never reaches the next in the same page: after each way a session ends and
// another account's sign-in, none of the first account's tasks, repositories, branches, editor
// views, listings or drafts is shown.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthProvider, apiClient, cachedGet, resourceCache, setPlatform, threadsStore, UNAUTHORIZED_EVENT, useAuth, type AuthUser, type Platform, type TaskRow } from '../shell';
import { HOME_KEY } from '../configuration/customize/cacheKeys';
import { pluginCommands } from '../configuration/customize/commands';
import { CustomizeHome } from '../configuration/customize/CustomizeScreen';
import type { InstalledPlugin } from '../configuration/customize/plugins';
import { pluginsApi } from '../configuration/customize/pluginsApi';
import { deferred, httpError } from '../configuration/shared/testing';
import type { Connection } from '../configuration/shared/connections';
import { integrationKeys } from '../configuration/integrations/cacheKeys';
import { integrationsApi } from '../configuration/integrations/integrationsApi';
import { IntegrationsScreen } from '../configuration/integrations/IntegrationsScreen';
import { editorStore } from '../workspace/files/editorStore';
import { DRAFT_KEY_PREFIX } from '../workspace/files/draftStore';
import { slots } from './slots';

type HostStatus = 'authenticated' | 'unauthenticated';
const ORG = '3f0e6a52-7d1b-4c8e-9a44-2b5d7c1e8f90';
const ADA: AuthUser = { id: 'user-ada', displayName: 'Ada', email: 'ada@example.com', organizationId: ORG };
const BOB: AuthUser = { id: 'user-bob', displayName: 'Bob', email: 'bob@example.com', organizationId: ORG };
const ADAS_TASK = { id: 'th-ada', title: 'Ada’s task', status: 'completed', updatedAt: '2026-01-01T00:00:00Z' } as TaskRow;
const LISTING = 'local-mcp/servers/';

function Shown() {
  const { user, signOut, refreshUser } = useAuth();
  return (
    <div>
      <p data-testid="user">{user?.displayName}</p>
      <button type="button" onClick={() => void signOut()}>
        Log out
      </button>
      <button type="button" onClick={() => void refreshUser()}>
        Reload the profile
      </button>
    </div>
  );
}

/** The gate over `Shown` and `screen`; `onSessionEnd` hears each forgetting of the page (the host's confirmation of a "Log out" is the second). */
function page({ screen: shownScreen = null, onSessionEnd }: { screen?: ReactNode; onSessionEnd?: (count: number) => void } = {}) {
  let ends = 0;
  const onSignOut = () => {
    slots.session.onSignOut();
    onSessionEnd?.(++ends);
  };
  let onChange: ((status: HostStatus) => void) | null = null;
  let who = ADA;
  const auth = {
    interactiveSignIn: true as const,
    atStart: null,
    check: vi.fn(async (): Promise<HostStatus> => 'authenticated'),
    signIn: vi.fn(async (): Promise<HostStatus> => 'authenticated'),
    signOut: vi.fn(async () => null),
    onChange: (callback: (status: HostStatus) => void) => {
      onChange = callback;
      return () => {
        onChange = null;
      };
    },
  };
  const platform = { auth, config: { environment: 'staging', registrationUrl: '' } as Platform['config'], openExternal: vi.fn(async () => null) };
  render(
    <AuthProvider platform={platform} loadProfile={async () => who} crash={{ setUser: () => {} }} allowList={[ORG]} onSignOut={onSignOut}>
      <Shown />
      {shownScreen}
    </AuthProvider>,
  );
  return {
    auth,
    signInAs: (user: AuthUser) => (who = user),
    hostSays: (status: HostStatus) => act(() => onChange?.(status)),
  };
}

/** What Ada's session leaves in the page's stores and caches. */
async function adaWorks() {
  threadsStore().getState().refreshThreads([ADAS_TASK]);
  await cachedGet('/repositories', { params: { provider: 'github', page: 1 }, ttlMs: 30_000 });
  await cachedGet('/repositories/branches', { params: { repo: 'ada/web', page: 1 }, ttlMs: 30_000 });
  resourceCache.set(LISTING, [{ name: 'ada-server' }]);
  const editor = editorStore();
  editor.getState().use('cloud:ws-1', ['/w'], 'th-ada');
  editor.setState({ open: [{ path: '/w/a.ts', state: { kind: 'text', text: 'saved\n', etag: '"1-6"', size: 6, revision: 1 } }], active: '/w/a.ts' });
  editor.getState().edit('/w/a.ts', 'Ada’s draft\n');
  editor.getState().use('cloud:ws-2', ['/w'], 'th-ada');
}

const keptDrafts = () => Object.keys(window.localStorage).filter((key) => key.startsWith(DRAFT_KEY_PREFIX));

beforeEach(() => {
  window.localStorage.clear();
  window.history.replaceState(null, '', '/agent/chat?threadId=th-ada');
});
afterEach(cleanup);

describe('another account after the end of a session', () => {
  it.each([
    ['the user’s "Log out"', async () => fireEvent.click(screen.getByRole('button', { name: 'Log out' }))],
    ['a sign-out the host reports', async (p: ReturnType<typeof page>) => p.hostSays('unauthenticated')],
    ['a 401 that ends it', async () => act(() => void window.dispatchEvent(new Event(UNAUTHORIZED_EVENT)))],
    ['a sign-in as another user', null],
  ])('%s: nothing of the first account is shown', async (_, end) => {
    const get = vi.spyOn(apiClient, 'get').mockImplementation(async (url: string) => ({ data: [`${url} of the signed-in account`] }) as never);
    const forgetPlugins = vi.spyOn(pluginCommands, 'clear');
    const p = page();
    expect((await screen.findByTestId('user')).textContent).toBe('Ada');
    await adaWorks();
    expect(threadsStore().getState().threads).toHaveLength(1);
    expect(Object.keys(editorStore().getState().snapshots)).toHaveLength(1);
    expect(keptDrafts()).toHaveLength(1);

    p.signInAs(BOB);
    if (end) {
      await end(p);
      fireEvent.click(await screen.findByRole('button', { name: /^Sign in/ }));
    } else {
      // The host's account changed without a signed-out notice reaching the page.
      fireEvent.click(screen.getByRole('button', { name: 'Reload the profile' }));
    }
    // The name shown changes once the new profile has been read (the element is there already).
    await waitFor(() => expect(screen.getByTestId('user').textContent).toBe('Bob'));

    expect(threadsStore().getState().threads).toEqual([]);
    expect(threadsStore().getState().selectedThreadId).toBeNull();
    expect(window.location.search).toBe('');
    const asked = get.mock.calls.length;
    await cachedGet('/repositories', { params: { provider: 'github', page: 1 }, ttlMs: 30_000 });
    await cachedGet('/repositories/branches', { params: { repo: 'ada/web', page: 1 }, ttlMs: 30_000 });
    expect(get.mock.calls.length).toBe(asked + 2);
    expect(resourceCache.get(LISTING)).toBeUndefined();
    expect(forgetPlugins).toHaveBeenCalled();
    const editor = editorStore().getState();
    expect([editor.workspaceId, editor.open, editor.snapshots]).toEqual([null, [], {}]);
    editor.use('cloud:ws-2', ['/w'], 'th-ada');
    expect(editorStore().getState().open).toEqual([]);
    expect(editorStore().getState().hasUnkeptDrafts()).toBe(false);
    // Ada's kept draft stays in the storage, for her next sign-in only.
    expect(keptDrafts()).toHaveLength(1);
  });
});

describe('the customize screen of the next account', () => {
  const adasKit: InstalledPlugin = { pluginId: 'ada-kit', name: 'ada-kit', displayName: 'Ada’s kit', logoUrl: '', scope: 'user', status: 'ready', removable: true, servers: [] };
  const customize = (
    <MemoryRouter>
      <CustomizeHome />
    </MemoryRouter>
  );
  /** Ada's installed list comes as `first` says; every later one (Bob's) fails. */
  function installedLists(first: Promise<InstalledPlugin[]>) {
    let calls = 0;
    vi.spyOn(pluginsApi, 'installed').mockImplementation(() => (calls++ === 0 ? first : Promise.reject(httpError(503, { error: { code: 'unavailable', message: 'Try again later.' } }))));
  }
  beforeEach(() => {
    setPlatform({ config: { webAppOrigin: '' } } as unknown as Platform);
    vi.spyOn(pluginsApi, 'status').mockResolvedValue({ canInstallForTeam: false, canInstallForOrg: false });
    vi.spyOn(pluginsApi, 'catalog').mockResolvedValue({ items: [], total: 0 });
  });
  afterEach(() => setPlatform(null));

  const showsOnlyBobsFailure = async () => {
    await waitFor(() => expect(screen.getByTestId('user').textContent).toBe('Bob'));
    expect(await screen.findByText('Plugins could not be loaded')).toBeTruthy();
    expect(screen.queryByText('Ada’s kit')).toBeNull();
    expect(resourceCache.get(HOME_KEY)).toBeUndefined();
  };

  it('an answer held until the host has confirmed Ada’s "Log out" lands in no cache and on no screen of Bob’s', async () => {
    const adas = deferred<InstalledPlugin[]>();
    installedLists(adas.promise);
    // Released as the host's confirmation ends the session again, before her screens have gone.
    const p = page({ screen: customize, onSessionEnd: (count) => count === 2 && adas.resolve([adasKit]) });
    expect((await screen.findByTestId('user')).textContent).toBe('Ada');
    await screen.findByLabelText('Loading plugins');
    p.signInAs(BOB);
    fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
    const signIn = await screen.findByRole('button', { name: /^Sign in/ });
    // Something of Ada's that no load guards, landing after her session ended, is gone for Bob too.
    resourceCache.set(LISTING, [{ name: 'ada-server' }]);
    fireEvent.click(signIn);
    await showsOnlyBobsFailure();
    expect(resourceCache.get(LISTING)).toBeUndefined();
  });

  it('a sign-in as another user while Ada’s screen shows her plugins shows Bob nothing of them', async () => {
    installedLists(Promise.resolve([adasKit]));
    const p = page({ screen: customize });
    expect(await screen.findByText('Ada’s kit')).toBeTruthy();
    p.signInAs(BOB);
    fireEvent.click(screen.getByRole('button', { name: 'Reload the profile' }));
    await showsOnlyBobsFailure();
  });
});

describe('a "Log out" the host refuses', () => {
  const adasKit: InstalledPlugin = { pluginId: 'ada-kit', name: 'ada-kit', displayName: 'Ada’s kit', logoUrl: '', scope: 'user', status: 'ready', removable: true, servers: [] };
  const adasGithub: Connection = { id: 'c1', provider: 'github', isActive: true, host: 'github.com', login: 'ada' };
  beforeEach(() => {
    setPlatform({ config: { webAppOrigin: '' } } as unknown as Platform);
    vi.spyOn(pluginsApi, 'status').mockResolvedValue({ canInstallForTeam: false, canInstallForOrg: false });
    vi.spyOn(pluginsApi, 'catalog').mockResolvedValue({ items: [], total: 0 });
    vi.spyOn(integrationsApi, 'listInstalls').mockResolvedValue([]);
  });
  afterEach(() => setPlatform(null));

  /** The screen's first load is held by the test; every later one answers at once with the same. */
  function heldFirst<T>(value: T) {
    const first = deferred<T>();
    let calls = 0;
    return { load: () => (calls++ === 0 ? first.promise : Promise.resolve(value)), release: () => first.resolve(value) };
  }
  const screens = [
    {
      screen: 'the customize screen (a cached resource)',
      shown: <CustomizeHome />,
      hold: () => {
        const held = heldFirst([adasKit]);
        vi.spyOn(pluginsApi, 'installed').mockImplementation(held.load);
        return held.release;
      },
      loading: 'Loading plugins',
      loaded: 'Ada’s kit',
      kept: () => (resourceCache.get<{ installed: InstalledPlugin[] }>(HOME_KEY))?.installed,
      keptValue: [adasKit],
    },
    {
      screen: 'the integrations screen (a store of its own)',
      shown: <IntegrationsScreen />,
      hold: () => {
        const held = heldFirst([adasGithub]);
        vi.spyOn(integrationsApi, 'listConnections').mockImplementation(held.load);
        return held.release;
      },
      loading: 'Loading source control integrations',
      loaded: 'Connected to github.com as ada',
      kept: () => resourceCache.get<Connection[]>(integrationKeys.key('connections')),
      keptValue: [adasGithub],
    },
  ];

  it.each(screens.flatMap((s) => [
    { ...s, released: 'while the host is answering' },
    { ...s, released: 'once the host has refused' },
  ]))('$screen loads again for the same account and keeps what it loads, the held answer released $released', async ({ shown, hold, loading, loaded, kept, keptValue, released }) => {
    const release = hold();
    const p = page({ screen: <MemoryRouter>{shown}</MemoryRouter> });
    expect((await screen.findByTestId('user')).textContent).toBe('Ada');
    await screen.findByLabelText(loading);
    const refusal = deferred<null>();
    p.auth.signOut.mockImplementation(() => refusal.promise);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
    if (released === 'while the host is answering') await act(async () => release());
    await act(async () => refusal.reject(new Error('keyring locked')));
    if (released === 'once the host has refused') await act(async () => release());
    expect(warn).toHaveBeenCalledWith('Sign-out failed', new Error('keyring locked'));
    expect(await screen.findByText(loaded)).toBeTruthy();
    expect(screen.queryByLabelText(loading)).toBeNull();
    expect(screen.getByTestId('user').textContent).toBe('Ada');
    // Kept for the session that goes on, for the screen's next visit.
    expect(kept()).toEqual(keptValue);
  });
});
