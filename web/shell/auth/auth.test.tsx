import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UNAUTHORIZED_EVENT } from '../api/apiClient';
import type { AuthStatus as HostAuthStatus, Platform } from '../platform';
import { resourceCache } from '../resourceCache';
import { signedInAccount } from '../session';
import { AuthProvider, useAuth } from './AuthProvider';
import type { AuthUser } from './profile';

const ORG = '3f0e6a52-7d1b-4c8e-9a44-2b5d7c1e8f90';

function fakePlatform(environment = 'staging', atStart: HostAuthStatus | null = null) {
  let onChange: ((status: HostAuthStatus) => void) | null = null;
  const auth = {
    interactiveSignIn: true as const,
    atStart,
    check: vi.fn<() => Promise<HostAuthStatus>>(async () => 'authenticated'),
    signIn: vi.fn<() => Promise<HostAuthStatus>>(async () => 'authenticated'),
    signOut: vi.fn(async () => null),
    onChange: vi.fn((callback: (status: HostAuthStatus) => void) => {
      onChange = callback;
      return () => {
        onChange = null;
      };
    }),
  };
  const platform = {
    auth,
    config: { environment, registrationUrl: 'https://app.example/register' } as Platform['config'],
    openExternal: vi.fn(async () => null),
  };
  return { platform, auth, change: (status: HostAuthStatus) => act(() => onChange?.(status)) };
}

function Child() {
  const { user, status, signOut, refreshUser } = useAuth();
  return (
    <div>
      <p data-testid="inside">{`${status}:${user?.displayName ?? ''}`}</p>
      <button type="button" onClick={() => void signOut()}>
        Log out
      </button>
      <button type="button" onClick={() => void refreshUser()}>
        Refresh
      </button>
    </div>
  );
}

const profile = (patch: Partial<AuthUser> = {}): AuthUser => ({ id: 'u1', displayName: 'Ada', email: 'ada@example.com', organizationId: ORG, ...patch });

function mount(options: { environment?: string; loadProfile?: () => Promise<AuthUser>; allowList?: string[] | null; onSignOut?: () => void } = {}) {
  const fake = fakePlatform(options.environment);
  const crash = { setUser: vi.fn() };
  const loadProfile = vi.fn(options.loadProfile ?? (async () => profile()));
  render(
    <AuthProvider platform={fake.platform} loadProfile={loadProfile} crash={crash} allowList={options.allowList === undefined ? [ORG] : options.allowList} {...(options.onSignOut ? { onSignOut: options.onSignOut } : {})}>
      <Child />
    </AuthProvider>,
  );
  return { ...fake, crash, loadProfile };
}

beforeEach(() => window.history.replaceState(null, '', '/agent/chat'));
afterEach(cleanup);

describe('AuthProvider', () => {
  it('checking, then the children with the profile; the crash-report user is set', async () => {
    const { crash } = mount();
    expect(screen.getByRole('status').textContent).toBe('Checking authentication…');
    expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
    expect(crash.setUser).toHaveBeenLastCalledWith({ id: 'u1', organizationId: ORG });
  });

  it('signed out: the sign-in screen; Enter signs in once, not on repeat or in a field', async () => {
    const fake = fakePlatform();
    const host = fake.auth;
    host.check.mockResolvedValueOnce('unauthenticated');
    host.signIn.mockImplementation(() => new Promise(() => {}));
    render(
      <AuthProvider platform={fake.platform} loadProfile={async () => profile()} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    await screen.findByRole('heading', { name: 'Welcome to Vantorelle' });
    // Let the screen's effects (the window's key listener) run.
    await act(async () => {});
    expect(screen.getByText('Sign in or create an account')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Enter', repeat: true });
    const input = document.createElement('input');
    document.body.append(input);
    fireEvent.keyDown(input, { key: 'Enter' });
    input.remove();
    expect(host.signIn).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(host.signIn).toHaveBeenCalledTimes(1);
    expect(await screen.findByText('Finish signing in in your browser, then come back here.')).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Waiting for the browser…' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
  });

  it.each([
    { outcome: () => Promise.resolve<HostAuthStatus>('unauthenticated'), text: 'Sign-in was not completed. Please try again.' },
    { outcome: () => Promise.reject(new Error('boom')), text: 'Sign-in failed. Please try again.' },
  ])('a sign-in that does not complete says "$text"', async ({ outcome, text }) => {
    const fake = fakePlatform();
    fake.auth.check.mockResolvedValue('unauthenticated');
    fake.auth.signIn.mockImplementation(outcome);
    render(
      <AuthProvider platform={fake.platform} loadProfile={async () => profile()} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /Sign in/ }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.getByRole('button', { name: /Sign in/ })).toBeTruthy();
  });

  it('a successful sign-in checks again and shows the app', async () => {
    const fake = fakePlatform();
    fake.auth.check.mockResolvedValueOnce('unauthenticated');
    render(
      <AuthProvider platform={fake.platform} loadProfile={async () => profile()} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /Sign in/ }));
    expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
    expect(fake.auth.check.mock.calls.length).toBeGreaterThanOrEqual(2);
  });

  it('signed in at the host but the profile fails: "Authentication unavailable"; Try again repeats the whole check', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const { auth, crash } = mount({ loadProfile: async () => (fail ? Promise.reject(new Error('503')) : profile()) });
    await screen.findByRole('heading', { name: 'Authentication unavailable' });
    expect(screen.getByText('Unable to verify the current session.')).toBeTruthy();
    expect(error).toHaveBeenCalledWith('Session check failed', expect.any(Error));
    expect(crash.setUser).toHaveBeenLastCalledWith(null);
    fail = false;
    const checks = auth.check.mock.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
    expect(auth.check.mock.calls.length).toBe(checks + 1);
  });

  it('drops the user and the kept answers on "auth:unauthorized" and when the host reports signed-out, not on signed-in', async () => {
    const { change, crash } = mount();
    await screen.findByTestId('inside');
    resourceCache.set('screen/list/', ['one user’s rows']);
    change('authenticated');
    expect(screen.getByTestId('inside')).toBeTruthy();
    expect(resourceCache.get('screen/list/')).toBeDefined();
    act(() => void window.dispatchEvent(new Event(UNAUTHORIZED_EVENT)));
    expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
    expect(crash.setUser).toHaveBeenLastCalledWith(null);
    expect(resourceCache.get('screen/list/')).toBeUndefined();
    cleanup();
    const second = mount();
    await screen.findByTestId('inside');
    resourceCache.set('screen/list/', ['one user’s rows']);
    second.change('unauthenticated');
    expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
    expect(resourceCache.get('screen/list/')).toBeUndefined();
  });

  it('sign-out clears the crash-report user, drops per-user caches, asks the host and drops the user', async () => {
    const onSignOut = vi.fn();
    const { auth, crash } = mount({ onSignOut });
    fireEvent.click(await screen.findByRole('button', { name: 'Log out' }));
    await screen.findByRole('heading', { name: 'Welcome to Vantorelle' });
    // Before the host is asked, and again once it has signed out.
    expect(onSignOut).toHaveBeenCalledTimes(2);
    expect(auth.signOut).toHaveBeenCalledTimes(1);
    expect(crash.setUser).toHaveBeenLastCalledWith(null);
  });

  it('a sign-out notice that comes the moment the signed-in page is drawn signs out', async () => {
    const fake = mount();
    // Told as soon as the page shows the children, before anything else runs.
    await new Promise<void>((resolve) => {
      const seen = new MutationObserver(() => {
        if (!screen.queryByTestId('inside')) return;
        seen.disconnect();
        fake.change('unauthenticated');
        resolve();
      });
      seen.observe(document.body, { childList: true, subtree: true });
    });
    expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
    // Taken as a sign-out, not as a notice to ask the host about again.
    expect(fake.auth.check).toHaveBeenCalledTimes(1);
  });

  describe('a sign-out the host answers late', () => {
    // The host's answer is held; meanwhile the screens go on and load the account's data again.
    async function signingOut() {
      const fake = mount();
      let answer: { resolve(): void; reject(error: unknown): void } = { resolve: () => {}, reject: () => {} };
      fake.auth.signOut.mockImplementation(() => new Promise<null>((resolve, reject) => (answer = { resolve: () => resolve(null), reject })));
      fireEvent.click(await screen.findByRole('button', { name: 'Log out' }));
      expect(signedInAccount()).toBeNull();
      expect(screen.getByTestId('inside')).toBeTruthy();
      resourceCache.set('screen/list/', ['loaded while signing out']);
      return { ...fake, answer };
    }

    it.each([
      ['the answer', async (s: Awaited<ReturnType<typeof signingOut>>) => act(async () => s.answer.resolve())],
      ['the notice', async (s: Awaited<ReturnType<typeof signingOut>>) => s.change('unauthenticated')],
      [
        'the notice, then the answer',
        async (s: Awaited<ReturnType<typeof signingOut>>) => {
          s.change('unauthenticated');
          await act(async () => s.answer.resolve());
        },
      ],
    ])('%s forgets what was loaded meanwhile', async (_, ends) => {
      const s = await signingOut();
      await ends(s);
      expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
      expect(resourceCache.get('screen/list/')).toBeUndefined();
    });

    it.each([
      ['while the host is still answering', false],
      ['after the host has answered', true],
    ])('a profile refresh asked for before the "Log out" and answered %s signs nobody in again', async (_, answered) => {
      const fake = mount();
      await screen.findByTestId('inside');
      let refreshed: (user: AuthUser) => void = () => {};
      fake.loadProfile.mockImplementationOnce(() => new Promise((resolve) => (refreshed = resolve)));
      fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
      let signedOut: () => void = () => {};
      fake.auth.signOut.mockImplementation(() => new Promise<null>((resolve) => (signedOut = () => resolve(null))));
      fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
      if (answered) await act(async () => signedOut());
      await act(async () => refreshed(profile({ displayName: 'Ada again' })));
      expect(signedInAccount()).toBeNull();
      expect(screen.queryByText('authenticated:Ada again')).toBeNull();
    });

    it('a failed sign-out keeps the account and what was loaded again for it', async () => {
      const s = await signingOut();
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      await act(async () => s.answer.reject(new Error('keyring locked')));
      expect(warn).toHaveBeenCalledWith('Sign-out failed', new Error('keyring locked'));
      expect(signedInAccount()).toBe('u1');
      expect(resourceCache.get('screen/list/')).toEqual(['loaded while signing out']);
      expect(screen.getByTestId('inside').textContent).toBe('authenticated:Ada');
      // Crash reports name the account again.
      expect(s.crash.setUser).toHaveBeenLastCalledWith({ id: 'u1', organizationId: ORG });
    });

    it('a sign-out refused after the host has said the user is signed out leaves nobody signed in', async () => {
      const s = await signingOut();
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      s.change('unauthenticated');
      await act(async () => s.answer.reject(new Error('revocation failed')));
      expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
      expect(signedInAccount()).toBeNull();
      expect(s.crash.setUser).toHaveBeenLastCalledWith(null);
    });
  });

  it('a profile without an organisation opens the registration page in the browser, with the query string', async () => {
    window.history.replaceState(null, '', '/agent/chat?threadId=th-1');
    const { platform } = mount({ loadProfile: async () => profile({ organizationId: null }) });
    await screen.findByRole('heading', { name: 'Finish setting up your account' });
    expect(platform.openExternal).toHaveBeenCalledTimes(1);
    expect(platform.openExternal).toHaveBeenCalledWith('https://app.example/register?threadId=th-1');
    expect(screen.queryByTestId('inside')).toBeNull();
  });

  it.each([
    { environment: 'production', allowList: [], shown: 'restricted' },
    { environment: 'production', allowList: [ORG], shown: 'app' },
    { environment: 'production', allowList: null, shown: 'app' },
    { environment: 'staging', allowList: [], shown: 'app' },
    { environment: 'preproduction', allowList: [], shown: 'app' },
  ])('$environment with allow-list $allowList shows the $shown', async ({ environment, allowList, shown }) => {
    mount({ environment, allowList });
    if (shown === 'restricted') {
      await screen.findByRole('heading', { name: 'Access restricted' });
      expect(screen.getByText('Your organization does not have access to the production environment.')).toBeTruthy();
    } else {
      await screen.findByTestId('inside');
    }
  });

  it('a document that started signed out shows the sign-in screen on its first render; the check still runs', async () => {
    const fake = fakePlatform('staging', 'unauthenticated');
    let answer: (status: HostAuthStatus) => void = () => {};
    fake.auth.check.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const loadProfile = vi.fn(async () => profile());
    render(
      <AuthProvider platform={fake.platform} loadProfile={loadProfile} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    expect(screen.getByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
    expect(fake.auth.check).toHaveBeenCalledTimes(1);
    expect(loadProfile).not.toHaveBeenCalled();
    // A sign-in completed while the page loaded: the host's answer says so and the app follows.
    await act(async () => answer('authenticated'));
    expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
  });

  it.each([
    { answer: 'authenticated' as const, shows: 'the app' },
    { answer: 'unauthenticated' as const, shows: 'the sign-in screen' },
  ])('a document that started signed in asks for the profile and the signed-in code beside the check; the host answers $answer: $shows', async ({ answer }) => {
    const fake = fakePlatform('staging', 'authenticated');
    let reply: (status: HostAuthStatus) => void = () => {};
    fake.auth.check.mockImplementationOnce(() => new Promise((resolve) => (reply = resolve)));
    const loadProfile = vi.fn(async () => profile());
    const onSignedIn = vi.fn(async () => undefined);
    const crash = { setUser: vi.fn() };
    render(
      <AuthProvider platform={fake.platform} loadProfile={loadProfile} crash={crash} allowList={[ORG]} onSignedIn={onSignedIn}>
        <Child />
      </AuthProvider>,
    );
    expect(screen.getByRole('status').textContent).toBe('Checking authentication…');
    await act(async () => {});
    expect(loadProfile).toHaveBeenCalledTimes(1);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    await act(async () => reply(answer));
    if (answer === 'authenticated') {
      expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
      expect(loadProfile).toHaveBeenCalledTimes(1);
    } else {
      expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
      // The early profile belongs to no user: it is neither kept nor reported.
      expect(crash.setUser).not.toHaveBeenCalledWith(expect.objectContaining({ id: 'u1' }));
    }
  });

  it('useAuth outside the provider fails with its message', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Child />)).toThrow('useAuth must be used within AuthProvider');
  });

  it('answers of a superseded check are ignored', async () => {
    const fake = fakePlatform();
    let first: (status: HostAuthStatus) => void = () => {};
    fake.auth.check.mockImplementationOnce(() => new Promise((resolve) => (first = resolve))).mockResolvedValue('unauthenticated');
    render(
      <AuthProvider platform={fake.platform} loadProfile={async () => profile()} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    await waitFor(() => expect(fake.auth.check).toHaveBeenCalled());
    act(() => void window.dispatchEvent(new Event(UNAUTHORIZED_EVENT)));
    await screen.findByRole('heading', { name: 'Welcome to Vantorelle' });
    await act(async () => first('authenticated'));
    expect(screen.queryByTestId('inside')).toBeNull();
  });
});

describe('the production allow-list setting', () => {
  it.each([
    [undefined, null],
    ['', []],
    ['not-an-id', []],
    [` ${ORG.toUpperCase()}, 11111111-2222-3333-4444-555555555555 `, [ORG, '11111111-2222-3333-4444-555555555555']],
  ])('%j reads as %j', async (text, list) => {
    const { parseAllowList } = await import('./allowList');
    expect(parseAllowList(text)).toEqual(list);
  });
});

describe('late notices', () => {
  it('a "signing-in" notice that arrives after the sign-in completed does not sign the user out', async () => {
    const fake = fakePlatform();
    let signedIn = false;
    fake.auth.check.mockImplementation(async () => (signedIn ? 'authenticated' : 'unauthenticated'));
    let releaseProfile: (user: AuthUser) => void = () => {};
    const loadProfile = vi.fn(() => new Promise<AuthUser>((resolve) => (releaseProfile = resolve)));
    fake.auth.signIn.mockImplementation(async () => {
      signedIn = true;
      return 'authenticated';
    });
    render(
      <AuthProvider platform={fake.platform} loadProfile={loadProfile} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /Sign in/ }));
    await waitFor(() => expect(loadProfile).toHaveBeenCalled());
    // The host's "signing-in" notice, mapped to unauthenticated, lands during the check.
    fake.change('unauthenticated');
    await act(async () => releaseProfile(profile()));
    await act(async () => releaseProfile(profile()));
    expect((await screen.findByTestId('inside')).textContent).toBe('authenticated:Ada');
  });

  it('a real sign-out notice during a check still ends on the sign-in screen', async () => {
    const fake = fakePlatform();
    let signedIn = true;
    fake.auth.check.mockImplementation(async () => (signedIn ? 'authenticated' : 'unauthenticated'));
    let releaseProfile: (user: AuthUser) => void = () => {};
    const loadProfile = vi.fn(() => new Promise<AuthUser>((resolve) => (releaseProfile = resolve)));
    render(
      <AuthProvider platform={fake.platform} loadProfile={loadProfile} crash={{ setUser: vi.fn() }} allowList={[ORG]}>
        <Child />
      </AuthProvider>,
    );
    await waitFor(() => expect(loadProfile).toHaveBeenCalled());
    signedIn = false;
    fake.change('unauthenticated');
    await act(async () => releaseProfile(profile()));
    expect(await screen.findByRole('heading', { name: 'Welcome to Vantorelle' })).toBeTruthy();
  });
});
