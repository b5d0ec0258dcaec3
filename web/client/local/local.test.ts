import { describe, expect, it } from 'vitest';
import { ConfigurationError, NetworkError, ProtocolVersionError, RunNotFoundError, UnsupportedOperationError, VantorelleError, rebuildError } from '../errors';
import { localCalls, localMessages, localMethods } from '../testing/fixtures';
import { CALL_METHODS, type CallMethod } from '../transport';
import { LocalRuntimeConnection, RUNTIME_STOPPED, type RuntimePort } from './connection';
import { AgentFiles, McpServers } from './facades';
import { CUSTOM_TOOLS_REFUSED, LocalRuntimeHost, registerLocalRuntimeHost, localRuntimeHost } from './host';
import { AGENT_CLOSED, toMcpServerListing, type LocalTransport } from './transport';

type Sent = Record<string, unknown>;

/**
 * A runtime behind a fake port: answers "open" with a handle, records every
 * line sent, and lets the test answer or close. Each port is one runtime
 * process; the host opens a new one after the last has stopped.
 */
function fakeRuntime(answer: (message: Sent, port: FakePort) => void = defaultAnswer) {
  const ports: FakePort[] = [];
  const openPort = () => {
    const port = new FakePort(answer, ports.length + 1);
    ports.push(port);
    return port;
  };
  return { ports, host: new LocalRuntimeHost(openPort), sent: () => ports.flatMap((p) => p.sent) };
}

class FakePort implements RuntimePort {
  sent: Sent[] = [];
  closed = false;
  private lines = new Set<(line: string) => void>();
  private errors = new Set<(error: Error) => void>();
  constructor(
    private readonly answer: (message: Sent, port: FakePort) => void,
    readonly process: number,
  ) {}
  send(line: string) {
    const message = JSON.parse(line) as Sent;
    this.sent.push(message);
    queueMicrotask(() => this.answer(message, this));
  }
  onLine(listener: (line: string) => void) {
    this.lines.add(listener);
    return () => this.lines.delete(listener);
  }
  onError(listener: (error: Error) => void) {
    this.errors.add(listener);
    return () => this.errors.delete(listener);
  }
  close() {
    this.closed = true;
  }
  emit(message: unknown) {
    for (const listener of [...this.lines]) listener(typeof message === 'string' ? message : JSON.stringify(message));
  }
  fail(message: string) {
    for (const listener of [...this.errors]) listener(new Error(message));
  }
}

const CAPABILITIES = { runtime: 'local', operations: ['cancel'], unsupportedReasons: {}, protocolVersion: '1.14.0' };

function defaultAnswer(message: Sent, port: FakePort) {
  switch (message.t) {
    case 'open':
      port.emit({ t: 'result', id: message.id, value: { handle: `handle-${port.process}`, capabilities: CAPABILITIES } });
      return;
    case 'call':
      port.emit({ t: 'result', id: message.id, value: { method: message.method, args: message.args, handle: message.handle } });
      return;
    case 'dispose':
      port.emit({ t: 'result', id: message.id, value: null });
      return;
    default:
      return;
  }
}

const init = { local: { cwd: '/work/folder' }, mcpServers: {} };

describe('LocalRuntimeConnection', () => {
  it('a runtime announcing protocol 2 fails every pending request and closes', async () => {
    const { host, ports } = fakeRuntime(() => {});
    const connection = host.connect();
    const first = connection.request({ t: 'call' }).done;
    const second = connection.request({ t: 'call' }).done;
    ports[0]!.emit({ t: 'ready', protocol: 2 });
    for (const done of [first, second]) {
      const error = await done.catch((e: unknown) => e);
      expect(error).toBeInstanceOf(ProtocolVersionError);
      expect(error).toMatchObject({ message: 'Server protocol 2 is older than the minimum supported 1', serverVersion: '2' });
    }
    expect(connection.closed).toBe(true);
    expect(ports[0]!.closed).toBe(true);
    await expect(connection.request({ t: 'call' }).done).rejects.toMatchObject({ name: 'NetworkError', message: RUNTIME_STOPPED, retryable: true });
  });

  it('ignores lines that are not objects with a text type, unknown types and unknown ids; "ready" 1 is fine', async () => {
    const { host, ports } = fakeRuntime(() => {});
    const connection = host.connect();
    const { id, done } = connection.request({ t: 'call' });
    const port = ports[0]!;
    for (const line of ['not json', '[1]', '{"t":5}', '{"id":1}', JSON.stringify({ t: 'host.token-request', id }), JSON.stringify({ t: 'result', id: 99, value: 1 })]) port.emit(line);
    port.emit({ t: 'ready', protocol: 1 });
    port.emit({ t: 'result', id, value: 'ok' });
    expect(await done).toBe('ok');
    expect(connection.closed).toBe(false);
  });

  it('a port error fails what is pending with its message, not retryable, and the connection stays open', async () => {
    const { host, ports } = fakeRuntime(() => {});
    const connection = host.connect();
    const { done } = connection.request({ t: 'call' });
    ports[0]!.fail('The local runtime port is closed');
    const error = await done.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(NetworkError);
    expect(error).toMatchObject({ message: 'The local runtime port is closed', retryable: false });
    expect(connection.closed).toBe(false);
  });

  it('cancelling a pending request tells the runtime; cancelling an answered one sends nothing', async () => {
    const port = new FakePort(() => {}, 1);
    const connection = new LocalRuntimeConnection(port);
    const pending = connection.request({ t: 'subscribe' });
    connection.cancel(pending.id);
    expect(port.sent.at(-1)).toEqual({ t: 'cancel', id: pending.id });
    const answered = connection.request({ t: 'call' });
    port.emit({ t: 'end', id: answered.id });
    expect(await answered.done).toBeUndefined();
    const count = port.sent.length;
    connection.cancel(answered.id);
    expect(port.sent).toHaveLength(count);
  });

  it('rebuilds errors by name, with code, status, extra members and a stack saying where they came from', () => {
    const cases: [string, unknown][] = [
      ['RunNotFoundError', RunNotFoundError],
      ['UnsupportedOperationError', UnsupportedOperationError],
      ['InvalidInputError', VantorelleError],
      ['Error', VantorelleError],
    ];
    for (const [name, cls] of cases) {
      const error = rebuildError({ name, message: 'Bad field', code: 'invalid_input', retryable: false, status: 400, requestId: null, extra: { field: 'title', operation: 'mcp' } });
      expect(error).toBeInstanceOf(cls);
      expect(error.constructor).toBe(cls);
      expect(error).toMatchObject({ name, message: 'Bad field', code: 'invalid_input', retryable: false, status: 400, field: 'title' });
      expect(error.requestId).toBeUndefined();
      expect(error.stack).toBe(`${name}: Bad field\n    at (local runtime)`);
    }
    expect(rebuildError({ name: 'ThreadNotFoundError', message: 'x', status: null }).status).toBeUndefined();
  });
});

describe('LocalTransport', () => {
  it('the 42 methods are the fixtures\' and each sends its positional arguments unchanged', async () => {
    expect([...CALL_METHODS]).toEqual(localMethods);
    const { host, sent } = fakeRuntime();
    const transport = await host.createLocalTransport(init);
    const call = transport as unknown as Record<CallMethod, (...args: unknown[]) => Promise<unknown>>;
    for (const method of CALL_METHODS) {
      const fixture = localCalls[method];
      expect(fixture, method).toBeDefined();
      for (const c of fixture!.cases) {
        await call[method](...c.args);
        const message = sent().at(-1)!;
        expect(message).toMatchObject({ t: 'call', method, handle: 'handle-1', args: c.args });
      }
    }
    await call.getRun('t', 'r', undefined, undefined);
    expect(sent().at(-1)!.args).toEqual(['t', 'r']);
  });

  it('sends the messages of the fixtures: open, call, subscribe, watch, dispose, cancel', async () => {
    const { host, sent } = fakeRuntime((message, port) => {
      defaultAnswer(message, port);
      if (message.t === 'subscribe' || message.t === 'watch') port.emit({ t: 'event', id: message.id, event: { type: 'event', seq: 1, method: 'lifecycle', params: { namespace: [], data: {}, timestamp: 1 } } });
    });
    const transport = await host.createLocalTransport({ local: { cwd: '/w', canUseTool: () => ({ decision: 'approve' }), customTools: [] }, mcpServers: {} });
    await transport.getThread('th');
    for await (const envelope of transport.subscribe({ id: 'r', threadId: 't' }, { afterSeq: 0 })) {
      expect(envelope.seq).toBe(1);
      break;
    }
    for await (const item of transport.watchThread('t', undefined, { includeActive: true })) {
      expect(item).toMatchObject({ type: 'event' });
      break;
    }
    await transport.dispose();
    const keys = (value: unknown): unknown =>
      typeof value === 'object' && value !== null && !Array.isArray(value) ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, keys(v)])) : typeof value;
    const byType = (t: string) => sent().filter((m) => m.t === t);
    for (const name of ['open', 'call', 'subscribe', 'watch', 'dispose', 'cancel']) {
      const fixture = localMessages[name]!.message;
      const mine = byType(name)[0]!;
      const expected = name === 'open' ? { ...fixture, init: { local: { cwd: '/w' }, mcpServers: {} } } : fixture;
      expect(Object.keys(keys(mine) as object).sort(), name).toEqual(Object.keys(keys(expected) as object).sort());
      if (name === 'open') expect(mine.init).toEqual({ local: { cwd: '/w' }, mcpServers: {} });
    }
  });

  it('refuses custom tools when opening', async () => {
    const { host } = fakeRuntime();
    await expect(host.createLocalTransport({ local: { cwd: '/w', customTools: [{ name: 'x' }] } })).rejects.toEqual(new ConfigurationError(CUSTOM_TOOLS_REFUSED));
  });

  it('{"t":"exit"} fails pending requests; the next call reopens the runtime with the same init', async () => {
    const { host, ports, sent } = fakeRuntime((message, port) => {
      if (message.t === 'call' && message.method === 'startRun') return; // never answered
      defaultAnswer(message, port);
    });
    const transport = await host.createLocalTransport(init);
    const pending = transport.startRun('t', { input: 'x' });
    ports[0]!.emit({ t: 'exit' });
    await expect(pending).rejects.toMatchObject({ message: RUNTIME_STOPPED });
    const answer = (await transport.getThread('t')) as unknown as { handle: string };
    expect(answer.handle).toBe('handle-2');
    expect(ports).toHaveLength(2);
    const opens = sent().filter((m) => m.t === 'open');
    expect(opens.map((m) => m.init)).toEqual([init, init]);
    expect(opens.map((m) => m.id)).toEqual([1, 1]);
  });

  it('after dispose every call fails with "This local agent was closed"', async () => {
    const { host, sent } = fakeRuntime();
    const transport = await host.createLocalTransport(init);
    await transport.dispose();
    await transport.dispose();
    expect(sent().filter((m) => m.t === 'dispose')).toHaveLength(1);
    await expect(transport.getThread('t')).rejects.toEqual(new ConfigurationError(AGENT_CLOSED));
  });

  it('event streams: queued events first, then the failure; aborting cancels the request', async () => {
    let subscribeId = 0;
    const { host, ports, sent } = fakeRuntime((message, port) => {
      defaultAnswer(message, port);
      if (message.t !== 'subscribe') return;
      subscribeId = message.id as number;
      for (const seq of [1, 2, 3]) port.emit({ t: 'event', id: message.id, event: { type: 'event', seq, method: 'messages', params: { namespace: [], data: {}, timestamp: 0 } } });
      if ((message.run as { id: string }).id === 'fails') port.emit({ t: 'error', id: message.id, error: { name: 'RunNotFoundError', message: 'Run not found: fails', code: 'run_not_found', retryable: false, status: 404 } });
    });
    const transport: LocalTransport = await host.createLocalTransport(init);
    const seen: number[] = [];
    await expect(
      (async () => {
        for await (const envelope of transport.subscribe({ id: 'fails', threadId: 't' }, { afterSeq: 1 })) seen.push(envelope.seq);
      })(),
    ).rejects.toBeInstanceOf(RunNotFoundError);
    expect(seen).toEqual([2, 3]);
    expect(sent().find((m) => m.t === 'subscribe')).toMatchObject({ from: 1 });

    const controller = new AbortController();
    const got: number[] = [];
    for await (const envelope of transport.subscribe({ id: 'live', threadId: 't' }, {}, controller.signal)) {
      got.push(envelope.seq);
      if (envelope.seq === 2) controller.abort();
    }
    expect(got).toEqual([1, 2]);
    expect(ports[0]!.sent.at(-1)).toEqual({ t: 'cancel', id: subscribeId });
    expect(sent().filter((m) => m.t === 'subscribe').at(-1)).not.toHaveProperty('from');

    // Leaving early cancels too.
    for await (const envelope of transport.subscribe({ id: 'early', threadId: 't' })) if (envelope.seq === 1) break;
    expect(ports[0]!.sent.at(-1)).toEqual({ t: 'cancel', id: subscribeId });
  });
});

const SERVER = { name: 'notes', source: 'user', file: '/h/.vantorelle/mcp.json', transport: 'stdio', target: 'node notes.mjs', state: 'connected', toolCount: 2 };
const LISTING = { servers: [SERVER], problems: [{ file: '/p/.vantorelle/mcp.json', server: 'x', message: 'no command' }], workspaceTrusted: true };

describe('the MCP listing', () => {
  it.each([
    ['the fixture', localCalls.listMcpServers!.cases[0]!.result, { servers: [], problems: [], workspaceTrusted: false }],
    ['a full listing', LISTING, LISTING],
    ['a bare list of an older runtime', [SERVER, { source: 'user' }], { servers: [SERVER], problems: [], workspaceTrusted: false }],
    [
      'members of the wrong kind',
      { servers: [null, { name: '' }, { name: 7 }, SERVER], problems: [{ file: 'f' }, { file: 'f', message: 'm', server: 3 }, 'x'], workspaceTrusted: 'yes' },
      { servers: [SERVER], problems: [{ file: 'f', server: null, message: 'm' }], workspaceTrusted: false },
    ],
    ['nothing', null, { servers: [], problems: [], workspaceTrusted: false }],
  ])('%s', (_name, answer, expected) => {
    expect(toMcpServerListing(answer)).toEqual(expected);
  });
});

describe('the registered runtime host and the facades', () => {
  it('without a host, local agents are unsupported in a page', () => {
    registerLocalRuntimeHost(null);
    expect(() => localRuntimeHost()).toThrow(UnsupportedOperationError);
    expect(() => localRuntimeHost()).toThrow('local runtime is not supported: local agents cannot run inside a browser page');
  });

  it('McpServers and AgentFiles open, make one call and dispose, even when the call fails', async () => {
    const { host, sent } = fakeRuntime((message, port) => {
      if (message.t === 'call' && message.method === 'listMcpServers') {
        port.emit({ t: 'result', id: message.id, value: LISTING });
        return;
      }
      if (message.t === 'call' && message.method === 'addMcpServer') {
        port.emit({ t: 'error', id: message.id, error: { name: 'UnsupportedOperationError', message: 'mcp is not supported: no', code: 'unsupported_operation', retryable: false, status: null, extra: { operation: 'mcp' } } });
        return;
      }
      defaultAnswer(message, port);
    });
    registerLocalRuntimeHost(host);
    try {
      expect(await McpServers.list({ connect: true, local: { cwd: '/p' } })).toEqual(LISTING);
      expect(sent().find((m) => m.t === 'call')).toMatchObject({ method: 'listMcpServers', args: [{ connect: true }] });
      await expect(McpServers.add({ name: 'gh', scope: 'project', entry: {} }, { local: { cwd: '/p' } })).rejects.toMatchObject({ operation: 'mcp' });
      expect(await AgentFiles.list({ q: 'rev', local: { cwd: '/p' } })).toMatchObject({ method: 'listAgentFiles', args: [{ q: 'rev' }] });
      expect(sent().map((m) => m.t)).toEqual(['open', 'call', 'dispose', 'open', 'call', 'dispose', 'open', 'call', 'dispose']);
    } finally {
      registerLocalRuntimeHost(null);
    }
  });
});
