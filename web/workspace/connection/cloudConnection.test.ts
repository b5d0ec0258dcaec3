import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeSocket, tokenWith } from '../testing/fakeSocket';
import { CloudIdeConnection, openCloudIdeConnection, type CloudIdeOptions } from './cloudConnection';
import { EtagMismatch, IdeFileError, IdeUnavailable, TooLarge, WorkspaceLocked } from './errors';
import { sessionIdOf, toIdeSession } from './ideSession';
import type { ConnectionState } from './types';

const BRIDGE = 'https://bridge.test/base';

function session(overrides: Record<string, unknown> = {}) {
  return {
    bridge_url: BRIDGE,
    workspace_id: 'ws 1',
    token: tokenWith({ sid: 'sid-1' }),
    refresh_after: new Date(Date.now() + 600_000).toISOString(),
    scopes: ['files:read', 'files:write'],
    capabilities: { terminal: true, watch: true },
    root: '/workspace',
    repos: [{ path: '/workspace/app', slug: 'app', primary: true, base_branch: 'main' }],
    ...overrides,
  };
}

type Handler = (url: URL, init: RequestInit) => Response | Promise<Response>;

function harness(options: Partial<CloudIdeOptions> & { routes?: Record<string, Handler> } = {}) {
  const sessions: unknown[] = [];
  const sessionSource = vi.fn(async (args: { sessionId?: string }) => {
    sessions.push(args);
    return session();
  });
  const requests: { method: string; url: URL; headers: Headers; body: unknown }[] = [];
  const routes: Record<string, Handler> = {
    'POST /base/v1/workspaces/ws%201/ide/tickets': () => Response.json({ ticket: `t${String(requests.length)}` }),
    ...options.routes,
  };
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const method = init.method ?? 'GET';
    requests.push({ method, url, headers: new Headers(init.headers), body: init.body });
    const handler = routes[`${method} ${url.pathname}`];
    if (!handler) return new Response('{}', { status: 404 });
    return handler(url, init);
  });
  const connection = new CloudIdeConnection({
    session: options.session ?? sessionSource,
    fetch: fetchImpl as unknown as typeof fetch,
    WebSocket: FakeSocket,
    random: options.random ?? (() => 1),
    ...(options.pingMs !== undefined ? { pingMs: options.pingMs } : {}),
  });
  const states: ConnectionState[] = [];
  connection.onState((state) => states.push(state));
  return { connection, sessionSource, sessions, requests, fetchImpl, states, routes };
}

/** Lets pending promise callbacks run without moving the fake clock. */
const settle = async () => {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
};

async function connected(h: ReturnType<typeof harness>, hello: Record<string, unknown> = { seq: 0, lock: { holder: null } }) {
  await h.connection.open('connecting');
  const socket = FakeSocket.last();
  socket.accept();
  socket.receive({ type: 'hello', ...hello });
  return socket;
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the IDE session', () => {
  it('takes either key style and fills the defaults', () => {
    const value = toIdeSession({ bridgeUrl: 'https://b', workspaceId: 'w', token: 't', repos: [{ path: 1, slug: 's', primary: 'yes' }] });
    expect(value).toEqual({
      bridgeUrl: 'https://b',
      workspaceId: 'w',
      token: 't',
      scopes: [],
      capabilities: { terminal: false, watch: false, git: false, ports: false },
      root: '',
      repos: [{ path: '1', slug: 's', primary: false }],
      protocol: 0,
    });
    expect(toIdeSession(session()).repos[0]).toEqual({ path: '/workspace/app', slug: 'app', primary: true, baseBranch: 'main' });
  });

  it.each([
    [{ bridgeUrl: 'x', token: 't' }, 'Not an IDE session: bridgeUrl, workspaceId and token are required'],
    [null, 'Not an IDE session: bridgeUrl, workspaceId and token are required'],
  ])('refuses %j', (value, message) => {
    expect(() => toIdeSession(value)).toThrow(message);
  });

  it('reads the session id from the token', () => {
    expect(sessionIdOf(tokenWith({ sid: 'abc' }))).toBe('abc');
    expect(() => sessionIdOf(tokenWith({ sid: 4 }))).toThrow('The IDE token has no session');
    expect(() => sessionIdOf('not-a-token')).toThrow('The IDE token has no session');
  });
});

describe('the events socket', () => {
  it('connects with a ticket to the ws form of the bridge URL and is ready on hello', async () => {
    const h = harness();
    const socket = await connected(h, { seq: 3, lock: { holder: 'agent', runId: 'r1' } });
    expect(socket.url).toBe('wss://bridge.test/base/v1/workspaces/ws%201/ide/events?ticket=t1');
    const ticket = h.requests[0]!;
    expect(ticket.headers.get('authorization')).toBe(`Bearer ${tokenWith({ sid: 'sid-1' })}`);
    expect(JSON.parse(String(ticket.body))).toEqual({ purpose: 'events' });
    expect(h.connection.state).toEqual({ status: 'ready' });
    expect(h.connection.lock).toEqual({ holder: 'agent', runId: 'r1' });
    expect(h.connection.info?.workspaceId).toBe('ws 1');
  });

  it('resumes from the held sequence, or resyncs when the service is behind it', async () => {
    const h = harness();
    const resyncs: (string | undefined)[] = [];
    h.connection.onResync((path) => resyncs.push(path));
    const first = await connected(h, { seq: 0 });
    first.receive({ type: 'files.changed', seq: 42, events: [] });
    first.serverClose(1006);
    await vi.advanceTimersByTimeAsync(1000);
    const second = FakeSocket.last();
    second.accept();
    second.receive({ type: 'hello', seq: 50, lock: { holder: null } });
    expect(second.framesOfType('resume')).toEqual([{ type: 'resume', lastSeq: 42 }]);
    expect(resyncs).toEqual([]);

    second.serverClose(1006);
    await vi.advanceTimersByTimeAsync(2000);
    const third = FakeSocket.last();
    third.accept();
    third.receive({ type: 'hello', seq: 10, lock: { holder: null } });
    expect(third.framesOfType('resume')).toEqual([]);
    expect(resyncs).toEqual([undefined]);
  });

  it("a new workspace starts from its own first event, even after a refused ticket dropped the session", async () => {
    let workspace = 'ws 1';
    const h = harness({
      session: async () => session({ workspace_id: workspace }),
      routes: {
        'POST /base/v1/workspaces/ws%202/ide/tickets': () => Response.json({ ticket: 't-2' }),
      },
    });
    const first = await connected(h, { seq: 0 });
    first.receive({ type: 'files.changed', seq: 42, events: [] });
    // The socket drops; the next ticket is refused (the session is dropped), and the session that
    // follows is of another workspace.
    h.routes['POST /base/v1/workspaces/ws%201/ide/tickets'] = () => new Response('{}', { status: 401 });
    first.serverClose(1006);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.requests.at(-1)?.url.pathname).toBe('/base/v1/workspaces/ws%201/ide/tickets');
    expect(FakeSocket.instances).toHaveLength(1);
    workspace = 'ws 2';
    await vi.advanceTimersByTimeAsync(2000);
    const second = FakeSocket.last();
    expect(second.url).toContain('/ws%202/');
    second.accept();
    second.receive({ type: 'hello', seq: 50, lock: { holder: null } });
    expect(second.framesOfType('resume')).toEqual([{ type: 'resume', lastSeq: 0 }]);
  });

  it('routes frames to listeners and ignores what it does not know', async () => {
    const h = harness();
    const files: unknown[] = [];
    const git: unknown[] = [];
    const resyncs: unknown[] = [];
    h.connection.onFiles((events) => files.push(events));
    h.connection.onGit((repos) => git.push(repos));
    h.connection.onResync((path) => resyncs.push(path));
    h.connection.onFiles(() => {
      throw new Error('a broken listener');
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const socket = await connected(h);
    socket.receive('not json');
    socket.receive({ type: 'something.new', seq: 1 });
    socket.receive({ type: 'files.changed', seq: 2, events: [{ kind: 'modify', path: '/workspace/a', isDir: false }] });
    socket.receive({ type: 'git.changed', seq: 3, repos: ['/workspace/app'] });
    socket.receive({ type: 'files.resync', seq: 4, path: '/workspace/src' });
    socket.receive({ type: 'error', seq: 5, code: 'resync' });
    socket.receive({ type: 'lock.changed', seq: 6, lock: { holder: 'agent' } });
    expect(files).toEqual([[{ kind: 'modify', path: '/workspace/a', isDir: false }]]);
    expect(git).toEqual([['/workspace/app']]);
    expect(resyncs).toEqual(['/workspace/src', undefined]);
    expect(h.connection.lock).toEqual({ holder: 'agent' });
    expect(error).toHaveBeenCalledWith('workspace-web: listener failed', expect.any(Error));
    socket.receive({ type: 'workspace.pausing', seq: 7, reason: 'maintenance' });
    expect(h.connection.state).toEqual({ status: 'paused', reason: 'maintenance' });
  });

  it.each([
    [4403, 'revoked'],
    [4408, 'idle'],
    [4410, 'paused'],
  ])('close code %i leaves the connection %s without reconnecting', async (code, status) => {
    const h = harness();
    const socket = await connected(h);
    socket.serverClose(code);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.connection.state.status).toBe(status);
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it('reconnects at once after 4401 with a new session', async () => {
    const h = harness();
    const socket = await connected(h);
    expect(h.sessionSource).toHaveBeenCalledTimes(1);
    socket.serverClose(4401);
    await settle();
    expect(FakeSocket.instances).toHaveLength(2);
    expect(h.sessionSource).toHaveBeenCalledTimes(2);
    expect(h.sessions[1]).toEqual({ sessionId: 'sid-1' });
    expect(h.connection.state.status).toBe('reconnecting');
  });

  it('backs off from 250–500 ms and never waits more than 15 s', async () => {
    const delays: number[] = [];
    for (const random of [0, 0.999999]) {
      FakeSocket.reset();
      const h = harness({ random: () => random });
      let socket = await connected(h);
      const waits: number[] = [];
      for (let i = 0; i < 8; i += 1) {
        socket.serverClose(1006);
        const before = FakeSocket.instances.length;
        let waited = 0;
        while (FakeSocket.instances.length === before) {
          await vi.advanceTimersByTimeAsync(10);
          waited += 10;
        }
        waits.push(waited);
        socket = FakeSocket.last();
        socket.accept();
      }
      delays.push(...waits);
      expect(waits[0]).toBeGreaterThanOrEqual(random === 0 ? 250 : 490);
      expect(waits[0]).toBeLessThanOrEqual(random === 0 ? 260 : 500);
      expect(Math.max(...waits)).toBeLessThanOrEqual(15_000);
      // Without a hello the attempts keep doubling up to the ceiling.
      expect(waits[waits.length - 1]).toBe(random === 0 ? 7_500 : 15_000);
      h.connection.close();
    }
    expect(delays).toHaveLength(16);
  });

  it('a failing ticket backs off, a refused one drops the session', async () => {
    let status = 500;
    const h = harness({ routes: { 'POST /base/v1/workspaces/ws%201/ide/tickets': () => new Response('{}', { status }) } });
    await h.connection.open('connecting');
    expect(h.connection.state.status).toBe('reconnecting');
    expect(FakeSocket.instances).toHaveLength(0);
    status = 401;
    await vi.advanceTimersByTimeAsync(500);
    expect(h.sessionSource).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.sessionSource).toHaveBeenCalledTimes(3);
  });

  it('an unavailable IDE stops and waits for the user', async () => {
    const h = harness({ session: async () => Promise.reject(new IdeUnavailable('no_workspace')) });
    await h.connection.open('connecting');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.connection.state).toEqual({ status: 'unavailable', reason: 'no_workspace' });
    expect(h.fetchImpl).not.toHaveBeenCalled();
  });

  it('pings every 25 s and reconnects after two unanswered pings', async () => {
    const h = harness();
    const socket = await connected(h);
    await vi.advanceTimersByTimeAsync(25_000);
    expect(socket.framesOfType('ping')).toHaveLength(1);
    socket.receive({ type: 'pong' });
    await vi.advanceTimersByTimeAsync(50_000);
    expect(socket.framesOfType('ping')).toHaveLength(3);
    expect(socket.closedWith).toBeNull();
    await vi.advanceTimersByTimeAsync(25_000);
    expect(socket.closedWith).toEqual({ code: 4000, reason: 'no pong' });
    expect(h.connection.state.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.instances).toHaveLength(2);
  });

  it('sends activity at most once per 30 s and re-sends shown folders on hello', async () => {
    const h = harness();
    h.connection.showFolders(['/workspace', '/workspace/src', '/workspace']);
    const socket = await connected(h);
    expect(socket.framesOfType('watch.paths')).toEqual([{ type: 'watch.paths', paths: ['/workspace', '/workspace/src'] }]);
    h.connection.activity();
    h.connection.activity();
    await vi.advanceTimersByTimeAsync(29_000);
    h.connection.activity();
    await vi.advanceTimersByTimeAsync(1_000);
    h.connection.activity();
    expect(socket.framesOfType('activity')).toHaveLength(2);
  });

  it('openCloudIdeConnection waits for the first state change', async () => {
    const pending = openCloudIdeConnection({
      session: async () => session(),
      fetch: (async () => Response.json({ ticket: 'x' })) as unknown as typeof fetch,
      WebSocket: FakeSocket,
    });
    let done = false;
    void pending.then(() => {
      done = true;
    });
    await settle();
    expect(done).toBe(false);
    FakeSocket.last().receive({ type: 'hello', seq: 0, lock: { holder: null } });
    const connection = await pending;
    expect(connection.state.status).toBe('ready');
    connection.close();
    expect(FakeSocket.last().closedWith).toEqual({ code: 1000, reason: 'closed' });
  });
});

describe('token refresh', () => {
  it.each([
    ['2 seconds ahead', () => new Date(Date.now() + 2_000).toISOString(), 5_000],
    ['not a date', () => 'soon', 420_000],
    ['a minute ahead', () => new Date(Date.now() + 60_000).toISOString(), 60_000],
  ])('refreshAfter %s refreshes after the right delay', async (_, refreshAfter, delay) => {
    const source = vi.fn(async () => session({ refresh_after: refreshAfter() }));
    const h = harness({ session: source, pingMs: 10_000_000 });
    const socket = await connected(h);
    await vi.advanceTimersByTimeAsync(delay - 100);
    expect(source).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(source).toHaveBeenCalledTimes(2);
    expect(socket.framesOfType('token.refresh')).toHaveLength(1);
  });

  it('retries a failed refresh after 30 s and stops on an unavailable IDE', async () => {
    let calls = 0;
    const h = harness({
      session: async () => {
        calls += 1;
        if (calls === 2) throw new Error('offline');
        if (calls === 3) throw new IdeUnavailable('not_configured');
        return session({ refresh_after: 'x' });
      },
      pingMs: 10_000_000,
    });
    const socket = await connected(h);
    await vi.advanceTimersByTimeAsync(420_000);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toBe(3);
    expect(h.connection.state).toEqual({ status: 'unavailable', reason: 'not_configured' });
    expect(socket.closedWith).toEqual({ code: 1000, reason: 'unavailable' });
  });
});

describe('REST', () => {
  it('writes with if-none-match for a new file and if-match with an etag', async () => {
    const h = harness({
      routes: { 'PUT /base/v1/workspaces/ws%201/ide/files/content': () => Response.json({ etag: '"2"' }) },
    });
    expect(await h.connection.write('/workspace/a b.ts', 'x', null)).toEqual({ etag: '"2"' });
    expect(await h.connection.write('/workspace/a b.ts', 'y', '"1"')).toEqual({ etag: '"2"' });
    const [created, replaced] = h.requests;
    expect(created!.url.search).toBe('?path=%2Fworkspace%2Fa%20b.ts');
    expect(created!.headers.get('if-none-match')).toBe('*');
    expect(created!.headers.get('if-match')).toBeNull();
    expect(replaced!.headers.get('if-match')).toBe('"1"');
    expect(replaced!.body).toBe('y');
  });

  it('repeats a call once with a new session after 401', async () => {
    let calls = 0;
    const h = harness({
      routes: {
        'GET /base/v1/workspaces/ws%201/ide/files/tree': () => {
          calls += 1;
          return calls === 1 ? new Response('{}', { status: 401 }) : Response.json({ path: '/w', entries: [], truncated: false });
        },
      },
    });
    expect(await h.connection.tree('/w', { depth: 3, cursor: '5000' })).toEqual({ path: '/w', entries: [], truncated: false });
    expect(h.sessionSource).toHaveBeenCalledTimes(2);
    expect(h.requests[1]!.url.search).toBe('?path=%2Fw&depth=3&cursor=5000');
    h.routes['GET /base/v1/workspaces/ws%201/ide/files/tree'] = () => new Response('{}', { status: 401 });
    await expect(h.connection.tree('/w')).rejects.toMatchObject({ status: 401, message: '/w: 401' });
  });

  it('turns error answers into the workspace errors', async () => {
    const answers: Record<string, Response> = {
      '/a': Response.json({ error: { code: 'etag_mismatch', message: 'm' }, etag: '"9"' }, { status: 412 }),
      '/b': Response.json({ error: { code: 'workspace_locked', message: 'Locked by the agent' } }, { status: 423 }),
      '/c': Response.json({ error: { code: 'too_large', message: 'big' }, size: 99, binary: 'yes' }, { status: 413 }),
      '/d': Response.json({}, { status: 500 }),
    };
    const h = harness({
      routes: { 'PUT /base/v1/workspaces/ws%201/ide/files/content': (url) => answers[url.searchParams.get('path')!]! },
    });
    const failure = (path: string) => h.connection.write(path, '', null).catch((error: unknown) => error);
    const a = await failure('/a');
    expect(a).toBeInstanceOf(EtagMismatch);
    expect(a).toMatchObject({ etag: '"9"', message: '/a changed since it was read' });
    expect(await failure('/b')).toEqual(new WorkspaceLocked('Locked by the agent'));
    const c = await failure('/c');
    expect(c).toBeInstanceOf(TooLarge);
    expect(c).toMatchObject({ size: 99, binary: false });
    const d = await failure('/d');
    expect(d).toBeInstanceOf(IdeFileError);
    expect(d).toMatchObject({ status: 500, code: 'error', message: '/d: 500' });
  });

  it('reads text, and the too-large form from a 413', async () => {
    const h = harness({
      routes: {
        'GET /base/v1/workspaces/ws%201/ide/files/content': (url) =>
          url.searchParams.get('path') === '/big'
            ? Response.json({ error: { code: 'too_large', message: 'big' }, size: 6_000_000, binary: true }, { status: 413 })
            : Response.json({ text: 'hi', etag: '"1-2"', size: 2 }),
      },
    });
    expect(await h.connection.read('/small')).toEqual({ text: 'hi', etag: '"1-2"', size: 2 });
    expect(await h.connection.read('/big')).toEqual({ tooLarge: true, size: 6_000_000, binary: true });
  });
});
