import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LocalRuntimeHost, ProtocolVersionError, registerLocalRuntimeHost, type RuntimePort } from '../../client';
import { setPlatform, type Platform } from '../../shell';
import { localMcpApi, NOT_AVAILABLE, SignInCancelled, type McpFolder } from './localMcpApi';

type Sent = Record<string, unknown>;
type Answer = (message: Sent, port: FakeRuntime) => unknown;

/** One runtime process behind a port: answers open and dispose, and calls with `answer`. */
class FakeRuntime implements RuntimePort {
  sent: Sent[] = [];
  closed = false;
  private lines = new Set<(line: string) => void>();
  constructor(private readonly answer: Answer) {}
  send(line: string) {
    const message = JSON.parse(line) as Sent;
    this.sent.push(message);
    queueMicrotask(() => {
      if (message.t === 'open' && readyProtocol !== undefined) this.emit({ t: 'ready', protocol: readyProtocol });
      else if (message.t === 'open') this.emit({ t: 'result', id: message.id, value: { handle: 'h', capabilities: { runtime: 'local', operations: [] } } });
      else if (message.t === 'dispose') this.emit({ t: 'result', id: message.id, value: null });
      else if (message.t === 'call') {
        const value = this.answer(message, this);
        if (value !== undefined) this.emit({ t: 'result', id: message.id, value });
      }
    });
  }
  onLine(listener: (line: string) => void) {
    this.lines.add(listener);
    return () => this.lines.delete(listener);
  }
  onError() {
    return () => {};
  }
  close() {
    this.closed = true;
  }
  emit(message: unknown) {
    for (const listener of [...this.lines]) listener(JSON.stringify(message));
  }
}

let runtimes: FakeRuntime[] = [];
let answer: Answer = () => null;
/** The protocol a runtime announces before it answers its open, when one is set. */
let readyProtocol: number | undefined;

beforeEach(() => {
  runtimes = [];
  answer = () => null;
  readyProtocol = undefined;
  registerLocalRuntimeHost(
    new LocalRuntimeHost(() => {
      const runtime = new FakeRuntime((message, port) => answer(message, port));
      runtimes.push(runtime);
      return runtime;
    }, '/library'),
  );
  setPlatform({ localRuns: { libraryDir: '/library' } } as unknown as Platform);
});

afterEach(() => {
  registerLocalRuntimeHost(null);
  setPlatform(null);
});

const SERVER = { name: 'gh', source: 'project', state: 'connected' };
const calls = (runtime: FakeRuntime | undefined) => runtime?.sent.map((m) => (m.t === 'call' ? `${String(m.method)} ${JSON.stringify(m.args)}` : m.t));

describe('the MCP servers through the local runtime', () => {
  it.each<[string, (folder: McpFolder) => Promise<unknown>, string]>([
    ['list', (f) => localMcpApi.list(f, true), 'listMcpServers [{"connect":true}]'],
    ['add', (f) => localMcpApi.add(f, 'gh', { command: 'x' }), 'addMcpServer [{"name":"gh","scope":"project","entry":{"command":"x"}}]'],
    ['enable', (f) => localMcpApi.setEnabled(f, 'gh', false), 'setMcpServerEnabled [{"name":"gh","enabled":false}]'],
    ['trust', (f) => localMcpApi.trustWorkspace(f), 'trustMcpWorkspace []'],
    ['sign out', (f) => localMcpApi.signOut(f, 'gh'), 'signOutMcpServer ["gh"]'],
    ['secret', (f) => localMcpApi.setSecret(f, 'gh', 'TOKEN', null), 'setMcpServerSecret [{"name":"gh","key":"TOKEN","value":null}]'],
    ['client secret', (f) => localMcpApi.setClientSecret(f, 'gh', 's'), 'setMcpClientSecret [{"name":"gh","secret":"s"}]'],
  ])('%s: one runtime of its own on the folder, one call, disposed and closed', async (_name, operation, call) => {
    answer = (m) => (m.method === 'listMcpServers' ? { servers: [SERVER], problems: [], workspaceTrusted: true } : SERVER);
    await operation('/work/repo');
    expect(runtimes).toHaveLength(1);
    expect(runtimes[0]?.sent[0]).toMatchObject({ t: 'open', init: { local: { cwd: '/work/repo' } } });
    expect(calls(runtimes[0])).toEqual(['open', call, 'dispose']);
    expect(runtimes[0]?.closed).toBe(true);
  });

  it('the user scope opens on the task library folder and removes from the server’s own file', async () => {
    await localMcpApi.remove(null, { ...SERVER, source: 'user' } as never);
    await localMcpApi.remove(null, SERVER as never);
    expect(runtimes.map((r) => r.sent[0]?.init)).toEqual([{ local: { cwd: '/library' } }, { local: { cwd: '/library' } }]);
    expect(runtimes.map((r) => calls(r)?.[1])).toEqual(['removeMcpServer [{"name":"gh","scope":"user"}]', 'removeMcpServer [{"name":"gh","scope":"project"}]']);
  });

  it('answers the listing and the records as the runtime gives them', async () => {
    const listing = { servers: [SERVER], problems: [{ file: '/f', server: null, message: 'bad' }], workspaceTrusted: false };
    answer = (m) => (m.method === 'listMcpServers' ? listing : SERVER);
    expect(await localMcpApi.list(null, false)).toEqual(listing);
    expect(await localMcpApi.setEnabled(null, 'gh', true)).toEqual(SERVER);
  });

  it('a runtime error record fails the call with its name, code and message, and the runtime is still closed', async () => {
    answer = (m, port) => port.emit({ t: 'error', id: m.id, error: { name: 'ConfigurationError', code: 'invalid_input', message: 'The name may contain only letters' } });
    await expect(localMcpApi.add(null, 'a b', {})).rejects.toMatchObject({ name: 'ConfigurationError', code: 'invalid_input', message: 'The name may contain only letters' });
    expect(calls(runtimes[0])?.at(-1)).toBe('dispose');
    expect(runtimes[0]?.closed).toBe(true);
  });

  it('a runtime of another protocol is refused', async () => {
    readyProtocol = 99;
    await expect(localMcpApi.list(null, false)).rejects.toBeInstanceOf(ProtocolVersionError);
    expect(runtimes[0]?.closed).toBe(true);
  });

  it('without local runs the calls fail with a clear message', async () => {
    setPlatform({} as unknown as Platform);
    await expect(localMcpApi.list(null, false)).rejects.toThrow(NOT_AVAILABLE);
    expect(runtimes).toHaveLength(0);
  });

  it('a sign-in begins, completes and is cancelled in one runtime process', async () => {
    let opened = '';
    answer = (m) => {
      if (m.method === 'beginMcpSignIn') return { id: 'sign-1', authorizationUrl: 'https://id.test/authorize' };
      if (m.method === 'completeMcpSignIn') return SERVER;
      return null;
    };
    expect(await localMcpApi.signIn(null, 'gh', async (url) => (opened = url), new AbortController().signal)).toEqual(SERVER);
    expect(opened).toBe('https://id.test/authorize');
    expect(runtimes).toHaveLength(1);
    expect(calls(runtimes[0])).toEqual(['open', 'beginMcpSignIn ["gh"]', 'completeMcpSignIn [{"id":"sign-1"}]', 'dispose']);

    const abort = new AbortController();
    let waiting: unknown;
    let cancelled = false;
    const endWaiting = (port: FakeRuntime) => port.emit({ t: 'error', id: waiting, error: { name: 'ConfigurationError', message: 'The sign-in was cancelled' } });
    answer = (m, port) => {
      if (m.method === 'beginMcpSignIn') return { id: 'sign-2', authorizationUrl: 'https://id.test/authorize' };
      if (m.method === 'completeMcpSignIn') {
        // Waits for the browser, and ends once the sign-in is cancelled.
        waiting = m.id;
        if (cancelled) endWaiting(port);
        return undefined;
      }
      cancelled = true;
      if (waiting !== undefined) endWaiting(port);
      return null;
    };
    const signIn = localMcpApi.signIn(null, 'gh', async () => abort.abort(), abort.signal);
    await expect(signIn).rejects.toBeInstanceOf(SignInCancelled);
    expect(runtimes).toHaveLength(2);
    expect(calls(runtimes[1])).toContain('cancelMcpSignIn ["sign-2"]');
  });
});
