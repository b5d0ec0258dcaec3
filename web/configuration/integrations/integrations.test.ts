import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, flush, httpError } from '../shared/testing';
import { activeConnectionOf, normaliseBotServer, normaliseBotSpace, normaliseConnections, normaliseGiteaServer, type Connection } from '../shared/connections';
import { apiErrorMessage, MissingAuthorizeUrl, type Install, type IntegrationsApi } from './integrationsApi';
import { createIntegrationsStore, RETURN_WAIT_MS, type IntegrationsHost } from './integrationsStore';
import { parseOAuthReturn } from './oauthReturn';
import { resetSessionState } from '../../shell';

describe('connections', () => {
  const rows = [
    { id: 7, providerId: ' GitHub ', status: 'active', host: 'github.com', login: 'octo' },
    { id: 'c2', provider: 'gitlab', is_active: true },
    { id: ' ', provider: 'github', status: 'active' },
    { provider: 'github', status: 'active' },
    { id: 'c3', provider: 'bitbucket', status: 'active' },
    { id: 'c4', providerId: 'gitea', status: 'revoked' },
  ];

  it.each([
    ['an array', rows],
    ['an object with "result"', { result: rows }],
    ['an object with "items"', { items: rows }],
  ])('reads %s, dropping rows without an id or of another provider', (_, body) => {
    expect(normaliseConnections(body)).toEqual([
      { id: '7', provider: 'github', isActive: true, host: 'github.com', login: 'octo' },
      { id: 'c2', provider: 'gitlab', isActive: true },
      { id: 'c4', provider: 'gitea', isActive: false },
    ]);
  });

  it('reads anything else as empty', () => {
    expect(normaliseConnections({ connections: rows })).toEqual([]);
    expect(normaliseConnections(null)).toEqual([]);
  });

  it('takes the last active connection of a provider', () => {
    const list = normaliseConnections([
      { id: 'a', provider: 'github', status: 'active' },
      { id: 'b', provider: 'github', status: 'active' },
      { id: 'c', provider: 'github', status: 'revoked' },
    ]);
    expect(activeConnectionOf(list, 'github')?.id).toBe('b');
    expect(activeConnectionOf(list, 'gitlab')).toBeUndefined();
  });
});

describe('Gitea server', () => {
  it.each([
    ['gitea.example.com/', 'https://gitea.example.com'],
    ['  https://gitea.example.com/git/  ', 'https://gitea.example.com/git'],
    ['https://GITEA.example.com:8443', 'https://gitea.example.com:8443'],
  ])('%j becomes %j', (input, host) => {
    expect(normaliseGiteaServer(input)).toEqual({ ok: true, host });
  });

  it.each(['', '   ', 'http://gitea.example.com', 'https://me@gitea.example.com', 'https://me:pw@gitea.example.com',
    'https://gitea.example.com/?x=1', 'https://gitea.example.com/#top', 'https://gitea.example.com?', 'ftp://gitea.example.com', 'https://'])(
    '%j is refused', (input) => {
      expect(normaliseGiteaServer(input)).toEqual({ ok: false });
    });

  it('bot forms trim scheme, slashes and white space', () => {
    expect(normaliseBotServer(' https://gitlab.example.com/ ')).toBe('gitlab.example.com');
    expect(normaliseBotServer('HTTP://git.local//')).toBe('git.local');
    expect(normaliseBotSpace(' /acme/platform/ ')).toBe('acme/platform');
  });
});

describe('OAuth return query', () => {
  it.each([
    ['status=authorized&provider=GitHub&code=c1&state=s1', { kind: 'authorized', provider: 'github', code: 'c1', state: 's1' }],
    ['?status=authorized&provider=gitlab&code=c&state=s', { kind: 'authorized', provider: 'gitlab', code: 'c', state: 's' }],
    ['status=authorized&provider=github&code=c1', { kind: 'other', provider: 'github', status: 'authorized', error: null }],
    ['status=authorized&provider=gitea&code=c&state=s', { kind: 'other', provider: null, status: 'authorized', error: null }],
    ['status=error&provider=github&error=access_denied', { kind: 'other', provider: 'github', status: 'error', error: 'access_denied' }],
    ['', { kind: 'other', provider: null, status: null, error: null }],
  ])('%j', (query, expected) => {
    expect(parseOAuthReturn(query)).toEqual(expected);
  });

  it('the screen prefers the body message, then error.message', () => {
    expect(apiErrorMessage(httpError(400, { message: 'a', error: { message: 'b' } }), 'f')).toBe('a');
    expect(apiErrorMessage(httpError(400, { error: { message: 'b' } }), 'f')).toBe('b');
    expect(apiErrorMessage(httpError(400, { error: 'c' }), 'f')).toBe('f');
  });
});

function fakeApi(overrides: Partial<IntegrationsApi> = {}): IntegrationsApi {
  return {
    listConnections: vi.fn(() => Promise.resolve([])),
    startConnection: vi.fn(() => Promise.resolve('https://git.example/authorize?x=1')),
    completeConnection: vi.fn(() => Promise.resolve()),
    connectGitea: vi.fn(() => Promise.resolve()),
    disconnect: vi.fn(() => Promise.resolve()),
    listInstalls: vi.fn(() => Promise.resolve([])),
    startGithubInstall: vi.fn(() => Promise.resolve('https://github.example/apps/install')),
    finishGithubInstall: vi.fn(() => Promise.resolve('acme')),
    addBot: vi.fn(() => Promise.resolve('acme-bot')),
    removeInstall: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

function desktopHost() {
  const listeners = new Set<(query: string) => void>();
  const host = {
    openExternal: vi.fn(() => Promise.resolve(null)),
    oauthReturnUrl: vi.fn(() => Promise.resolve('http://127.0.0.1:40123/callback')),
    onOAuthReturn: vi.fn((callback: (query: string) => void) => {
      listeners.add(callback);
      return () => listeners.delete(callback);
    }),
    pageReturnUrl: () => 'vantorelle://localhost/agent/integrations',
  } satisfies IntegrationsHost;
  return { host, listeners, deliver: (query: string) => [...listeners].forEach((listener) => listener(query)) };
}

describe('the kept listings', () => {
  it('a screen opened again shows what it showed last at once, while it loads again', async () => {
    const github = { id: 'c1', provider: 'github' as const, isActive: true, host: 'github.com', login: 'octo' };
    const install = { id: 'i1', provider: 'github', account: 'acme' } as unknown as Install;
    const first = createIntegrationsStore(fakeApi({
      listConnections: vi.fn(() => Promise.resolve([github])),
      listInstalls: vi.fn(() => Promise.resolve([install])),
    }), desktopHost().host);
    expect(first.getState().loading).toBe(true);
    first.getState().load();
    first.getState().loadInstalls();
    await flush();

    const connections = deferred<Connection[]>();
    const installs = deferred<Install[]>();
    const again = createIntegrationsStore(fakeApi({ listConnections: () => connections.promise, listInstalls: () => installs.promise }), desktopHost().host);
    expect(again.getState()).toMatchObject({ connections: [github], loading: false, installs: [install], installsLoading: false });
    again.getState().load();
    again.getState().loadInstalls();
    expect(again.getState()).toMatchObject({ connections: [github], loading: false, installs: [install], installsLoading: false });
    connections.resolve([]);
    installs.resolve([]);
    await flush();
    expect(again.getState()).toMatchObject({ connections: [], installs: [] });
    // What the second screen was answered is what a third shows first.
    expect(createIntegrationsStore(fakeApi(), desktopHost().host).getState().connections).toEqual([]);
  });

  it('listings asked for in a session that has ended since are kept and shown nowhere', async () => {
    const connections = deferred<Connection[]>();
    const installs = deferred<Install[]>();
    const store = createIntegrationsStore(fakeApi({ listConnections: () => connections.promise, listInstalls: () => installs.promise }), desktopHost().host);
    store.getState().load();
    store.getState().loadInstalls();
    resetSessionState();
    connections.resolve([{ id: 'c1', provider: 'github', isActive: true, host: 'github.com', login: 'octo' }]);
    installs.resolve([{ id: 'i1', provider: 'github', account: 'acme' } as unknown as Install]);
    await flush();
    expect(store.getState()).toMatchObject({ connections: [], installs: [] });
    expect(createIntegrationsStore(fakeApi(), desktopHost().host).getState()).toMatchObject({ connections: [], loading: true, installs: [], installsLoading: true });
  });

  it.each([
    ['answers', (list: ReturnType<typeof deferred<never[]>>) => list.resolve([])],
    ['fails', (list: ReturnType<typeof deferred<never[]>>) => list.reject(new Error('the old account’s'))],
  ])('a listing asked for before a session ended that %s after it lowers its loading mark and shows no error', async (_, settle) => {
    const connections = deferred<never[]>();
    const installs = deferred<never[]>();
    const store = createIntegrationsStore(fakeApi({ listConnections: () => connections.promise, listInstalls: () => installs.promise }), desktopHost().host);
    store.getState().load();
    store.getState().loadInstalls();
    resetSessionState();
    settle(connections);
    settle(installs);
    await flush();
    expect(store.getState()).toMatchObject({ loading: false, loadError: null, installsLoading: false, installsError: null });
  });

  it('a listing overtaken by a newer one leaves the loading mark to it', async () => {
    const answers = [deferred<Connection[]>(), deferred<Connection[]>()];
    let calls = 0;
    const store = createIntegrationsStore(fakeApi({ listConnections: () => answers[calls++]!.promise }), desktopHost().host);
    store.getState().load();
    store.getState().load();
    answers[0]!.resolve([{ id: 'old', provider: 'github', isActive: true }]);
    await flush();
    expect(store.getState()).toMatchObject({ connections: [], loading: true });
    answers[1]!.resolve([{ id: 'new', provider: 'github', isActive: true }]);
    await flush();
    expect(store.getState()).toMatchObject({ connections: [{ id: 'new' }], loading: false });
  });
});

describe('the connect flow', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('goes through the loopback listener, completes once, and hides the notice after 4 s', async () => {
    const api = fakeApi();
    const { host, listeners, deliver } = desktopHost();
    const store = createIntegrationsStore(api, host);
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    expect(api.startConnection).toHaveBeenCalledWith('github', 'http://127.0.0.1:40123/callback', 'GitHub');
    expect(host.openExternal).toHaveBeenCalledWith('https://git.example/authorize?x=1');
    expect(store.getState().busy).toEqual({ provider: 'github', action: 'connect' });
    // A second action while one is in flight is ignored.
    store.getState().openConnect('gitlab');
    await store.getState().continueConnect();
    expect(api.startConnection).toHaveBeenCalledTimes(1);

    deliver('status=authorized&provider=github&code=c1&state=s1');
    expect(listeners.size).toBe(0);
    expect(store.getState().connectDialog).toBeNull();
    await flush();
    expect(api.completeConnection).toHaveBeenCalledExactlyOnceWith('github', 'c1', 's1');
    expect(store.getState().notice).toEqual({ tone: 'success', message: 'GitHub connected successfully.' });
    expect(store.getState().busy).toBeNull();
    expect(api.listConnections).toHaveBeenCalledTimes(1);

    // The same return again (a browser reload of the address) is not completed twice.
    expect(store.getState().handleAddressReturn('?status=authorized&provider=github&code=c1&state=s1')).toBe(true);
    await flush();
    expect(api.completeConnection).toHaveBeenCalledTimes(1);

    vi.advanceTimersByTime(3999);
    expect(store.getState().notice).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(store.getState().notice).toBeNull();
  });

  it.each([
    ['a return without state', 'status=authorized&provider=gitlab&code=c', 'GitLab could not be connected.'],
    ['an error return', 'status=error&provider=gitlab&error=The+user+declined', 'The user declined'],
  ])('%s is not completed', async (_, query, message) => {
    const api = fakeApi();
    const { host, deliver } = desktopHost();
    const store = createIntegrationsStore(api, host);
    store.getState().openConnect('gitlab');
    await store.getState().continueConnect();
    deliver(query);
    await flush();
    expect(api.completeConnection).not.toHaveBeenCalled();
    expect(store.getState().notice).toEqual({ tone: 'error', message });
    expect(store.getState().busy).toBeNull();
  });

  it('a failed start ends the subscription, closes the dialog and says so', async () => {
    const api = fakeApi({ startConnection: vi.fn(() => Promise.reject(httpError(503, { error: { message: 'GitHub is down' } }))) });
    const { host, listeners } = desktopHost();
    const store = createIntegrationsStore(api, host);
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    expect(listeners.size).toBe(0);
    expect(store.getState()).toMatchObject({ busy: null, connectDialog: null, notice: { tone: 'error', message: 'GitHub is down' } });

    const missing = fakeApi({ startConnection: vi.fn(() => Promise.reject(new MissingAuthorizeUrl('Could not start GitHub authorization.'))) });
    const second = createIntegrationsStore(missing, host);
    second.getState().openConnect('github');
    await second.getState().continueConnect();
    expect(second.getState().notice?.message).toBe('Could not start GitHub authorization.');

    const refused = createIntegrationsStore(fakeApi(), { ...host, openExternal: vi.fn(() => Promise.reject(new Error('no browser'))) });
    refused.getState().openConnect('github');
    await refused.getState().continueConnect();
    expect(refused.getState().notice?.message).toBe('Authorization could not be started.');
  });

  it('a failed completion shows the server text', async () => {
    const api = fakeApi({ completeConnection: vi.fn(() => Promise.reject(httpError(400, { message: 'State expired' }))) });
    const { host, deliver } = desktopHost();
    const store = createIntegrationsStore(api, host);
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    deliver('status=authorized&provider=github&code=c&state=s');
    await flush();
    expect(store.getState().notice).toEqual({ tone: 'error', message: 'State expired' });
  });

  it('stops waiting when the host listener would have given up', async () => {
    const { host, listeners } = desktopHost();
    const store = createIntegrationsStore(fakeApi(), host);
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    vi.advanceTimersByTime(RETURN_WAIT_MS);
    expect(listeners.size).toBe(0);
    expect(store.getState().busy).toBeNull();
    expect(store.getState().notice?.message).toBe('GitHub could not be connected.');
  });

  it('leaving the screen ends the subscription; a new start replaces the old one', async () => {
    const { host, listeners } = desktopHost();
    const store = createIntegrationsStore(fakeApi(), host);
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    store.getState().closeConnect();
    expect(listeners.size).toBe(0);
    expect(store.getState().busy).toBeNull();
    store.getState().openConnect('github');
    await store.getState().continueConnect();
    expect(listeners.size).toBe(1);
    store.getState().stop();
    expect(listeners.size).toBe(0);
  });

  it('outside the desktop the return address is the page itself', async () => {
    const api = fakeApi();
    const store = createIntegrationsStore(api, { openExternal: vi.fn(() => Promise.resolve()), pageReturnUrl: () => 'https://app.example/agent/integrations' });
    store.getState().openConnect('gitlab');
    await store.getState().continueConnect();
    expect(api.startConnection).toHaveBeenCalledWith('gitlab', 'https://app.example/agent/integrations', 'GitLab');
  });

  it.each([
    ['?status=success&provider=github', true, { tone: 'success', message: 'GitHub connected successfully.' }],
    ['?status=denied&provider=gitlab', true, { tone: 'error', message: 'GitLab could not be connected.' }],
    ['?status=success', false, null],
    ['?tab=x', false, null],
  ])('an address return %s', (search, taken, notice) => {
    const store = createIntegrationsStore(fakeApi(), desktopHost().host);
    expect(store.getState().handleAddressReturn(search)).toBe(taken);
    expect(store.getState().notice).toEqual(notice);
  });
});

describe('Gitea, disconnect and organisation apps', () => {
  it('checks the Gitea form, posts the normalised host and the untrimmed token', async () => {
    const api = fakeApi();
    const store = createIntegrationsStore(api, desktopHost().host);
    store.getState().openConnect('gitea');
    await store.getState().connectGitea('http://gitea.local', '');
    expect(store.getState().giteaErrors).toEqual({ server: 'Enter a valid HTTPS Gitea server URL.', token: 'Enter a personal access token.' });
    store.getState().clearGiteaError('server');
    expect(store.getState().giteaErrors).toEqual({ token: 'Enter a personal access token.' });
    await store.getState().connectGitea('gitea.local/', ' tok ');
    expect(api.connectGitea).toHaveBeenCalledWith('https://gitea.local', ' tok ');
    expect(store.getState()).toMatchObject({ connectDialog: null, notice: { message: 'Gitea connected successfully.' } });

    const failing = createIntegrationsStore(fakeApi({ connectGitea: vi.fn(() => Promise.reject(new Error('offline'))) }), desktopHost().host);
    failing.getState().openConnect('gitea');
    await failing.getState().connectGitea('gitea.local', 'tok');
    expect(failing.getState()).toMatchObject({
      connectDialog: 'gitea',
      dialogError: 'Gitea could not be connected. Check the server URL and access token, then try again.',
    });
  });

  it('disconnects the active connection, or explains why not', async () => {
    const api = fakeApi({ listConnections: vi.fn(() => Promise.resolve([{ id: 'x/1', provider: 'github' as const, isActive: true }])) });
    const store = createIntegrationsStore(api, desktopHost().host);
    store.getState().openDisconnect('gitlab');
    await store.getState().confirmDisconnect();
    expect(store.getState().dialogError).toBe('The active connection could not be found. Refresh and try again.');
    store.getState().load();
    await flush();
    store.getState().openDisconnect('github');
    await store.getState().confirmDisconnect();
    expect(api.disconnect).toHaveBeenCalledWith('x/1');
    expect(store.getState().notice?.message).toBe('GitHub disconnected successfully.');
  });

  it('a load that fails shows the fallback; a cancelled one shows nothing', async () => {
    const gate = deferred<never>();
    const api = fakeApi({ listConnections: vi.fn(() => gate.promise), listInstalls: vi.fn(() => Promise.reject(httpError(500, {}))) });
    const store = createIntegrationsStore(api, desktopHost().host);
    store.getState().load();
    store.getState().loadInstalls();
    store.getState().stop();
    gate.reject(new DOMException('Request aborted', 'AbortError'));
    await flush();
    expect(store.getState().loadError).toBeNull();
    const second = createIntegrationsStore(fakeApi({ listConnections: vi.fn(() => Promise.reject(new Error('x'))) }), desktopHost().host);
    second.getState().load();
    await flush();
    expect(second.getState().loadError).toBe('Check your connection, then try again.');
  });

  it('the GitHub install return is posted once; bots post their own field names', async () => {
    const api = fakeApi();
    const store = createIntegrationsStore(api, desktopHost().host);
    expect(store.getState().handleGithubInstalled('?installation_id=55')).toBe(false);
    expect(store.getState().handleGithubInstalled('?installation_id=55&code=k')).toBe(true);
    expect(store.getState().handleGithubInstalled('?installation_id=55&code=k')).toBe(true);
    await flush();
    expect(api.finishGithubInstall).toHaveBeenCalledExactlyOnceWith('55', 'k');
    expect(store.getState().notice?.message).toBe('GitHub app installed on acme.');

    store.getState().openBot('gitea');
    await store.getState().addBot(' https://gitea.acme.dev/ ', '/acme/', ' t ');
    expect(api.addBot).toHaveBeenCalledWith('gitea', 'gitea.acme.dev', 'acme', 't');
    expect(store.getState().notice?.message).toBe('Gitea bot added for acme-bot.');

    const failing = createIntegrationsStore(fakeApi({ addBot: vi.fn(() => Promise.reject(new Error('x'))) }), desktopHost().host);
    failing.getState().openBot('gitlab');
    await failing.getState().addBot('gitlab.com', 'acme', 't');
    expect(failing.getState().botError).toBe('The bot could not be added. Check the server, group and token.');
  });
});
