// One account's data never reaches the next in the same page: after each way a session ends and
// another account's sign-in, none of the first account's tasks, repositories, branches, editor
// views, listings or drafts is shown.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthProvider, apiClient, cachedGet, resourceCache, threadsStore, UNAUTHORIZED_EVENT, useAuth, type AuthUser, type Platform, type TaskRow } from '../shell';
import { pluginCommands } from '../configuration/customize/commands';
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

function page() {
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
    <AuthProvider platform={platform} loadProfile={async () => who} crash={{ setUser: () => {} }} allowList={[ORG]} onSignOut={slots.session.onSignOut}>
      <Shown />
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
