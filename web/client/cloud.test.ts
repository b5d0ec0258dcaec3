import { describe, expect, it } from 'vitest';
import { CloudTransport, startRunBody } from './cloud';
import { toBackgroundTask, toRunInfo, toThreadInfo } from './cloudRecords';
import { ConfigurationError, UnsupportedOperationError } from './errors';
import type { WebSocketLike } from './frames';
import type { RunEventEnvelope } from './messages';
import { cloudFrames, match } from './testing/fixtures';

const envelope = (seq: number, event = 'message-start'): RunEventEnvelope => ({
  type: 'event',
  seq,
  method: event === 'completed' ? 'lifecycle' : 'messages',
  params: { namespace: [], data: { event }, timestamp: '2026-01-01T00:00:00.000Z' },
});
const frame = (pos: number, seq: number, event?: string) => JSON.stringify({ pos, run: 'run-1', type: 'event', event: envelope(seq, event) });

/** A fetch that answers the view and an SSE body of the given frames; records the URLs it was asked. */
function fakeService(streamBodies: string[][]) {
  const urls: string[] = [];
  const fetchImpl = (input: RequestInfo | URL) => {
    const url = String(input);
    urls.push(url);
    if (url.includes('/stream')) {
      const frames = streamBodies.shift() ?? [];
      return Promise.resolve(new Response(frames.map((f) => `data: ${f}\n\n`).join(''), { status: 200, headers: { 'content-type': 'text/event-stream' } }));
    }
    return Promise.resolve(Response.json({ id: 'th-1', activeRun: { id: 'run-1', status: 'running' }, runStreams: { 'run-1': 0 }, lastPos: 0 }));
  };
  return { urls, fetch: fetchImpl as typeof fetch };
}

class FakeSocket implements WebSocketLike {
  onopen: WebSocketLike['onopen'] = null;
  onmessage: WebSocketLike['onmessage'] = null;
  onerror: WebSocketLike['onerror'] = null;
  onclose: WebSocketLike['onclose'] = null;
  closed: [number | undefined, string | undefined] | null = null;
  constructor(readonly url: string) {}
  close(code?: number, reason?: string) {
    this.closed = [code, reason];
  }
}

async function collect(iterable: AsyncIterable<RunEventEnvelope>) {
  const out: number[] = [];
  for await (const item of iterable) out.push(item.seq);
  return out;
}

describe('CloudTransport frames', () => {
  it('the frame fixtures are what the transport reads', () => {
    const forms = Object.values(cloudFrames)[0] as Record<string, unknown>;
    expect(match(forms.event, JSON.parse(frame(1, 1)))).toBeNull();
  });

  it('skips bad JSON, non-advancing positions and other runs; ends at the terminal lifecycle', async () => {
    const service = fakeService([
      [
        'not json',
        JSON.stringify({ run: 'run-1', type: 'event', event: envelope(1) }),
        frame(1, 1),
        frame(1, 99),
        JSON.stringify({ pos: 2, run: 'run-2', type: 'event', event: envelope(2) }),
        frame(3, 2),
        frame(4, 2),
        frame(5, 3, 'completed'),
        frame(6, 4),
      ],
    ]);
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: service.fetch, stream: 'sse' });
    expect(await collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }))).toEqual([1, 2, 3]);
  });

  it('a terminal frame ends the stream; reconnects ask after the last position', async () => {
    const service = fakeService([[frame(1, 1), frame(2, 2)], [frame(3, 3), JSON.stringify({ pos: 4, run: 'run-1', type: 'terminal', status: 'cancelled' })]]);
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: service.fetch, stream: 'sse', reconnectBaseMs: 1 });
    expect(await collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }))).toEqual([1, 2, 3]);
    expect(service.urls.filter((u) => u.includes('/stream')).map((u) => new URL(u).searchParams.get('after'))).toEqual(['0', '2']);
  });

  it('a WebSocket that never opens falls back to server-sent events for good', async () => {
    const service = fakeService([[frame(1, 1), frame(2, 2, 'completed')], [frame(3, 3, 'completed')]]);
    const sockets: FakeSocket[] = [];
    const t = new CloudTransport({
      baseUrl: 'https://api.test/v1',
      fetch: service.fetch,
      stream: 'websocket',
      webSocket: (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        setTimeout(() => {
          socket.onerror?.({});
          socket.onclose?.({});
        }, 1);
        return socket;
      },
    });
    expect(t.streamMode).toBe('websocket');
    expect(await collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }))).toEqual([1, 2]);
    expect(sockets.map((s) => s.url)).toEqual(['wss://api.test/v1/threads/th-1/stream?after=0']);
    expect(t.streamMode).toBe('sse');
    expect(await collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }, { afterSeq: 2 }))).toEqual([3]);
    expect(sockets).toHaveLength(1);
  });

  it('WebSocket messages are yielded; finishing closes with "done", an error after opening fails the connection', async () => {
    const sockets: FakeSocket[] = [];
    const t = new CloudTransport({
      baseUrl: 'http://api.test/v1',
      fetch: fakeService([]).fetch,
      stream: 'websocket',
      maxReconnects: 0,
      webSocket: (url) => {
        const socket = new FakeSocket(url);
        sockets.push(socket);
        setTimeout(() => {
          socket.onopen?.({});
          if (sockets.length === 1) {
            socket.onmessage?.({ data: frame(1, 1) });
            socket.onmessage?.({ data: frame(2, 2, 'completed') });
          } else {
            socket.onerror?.({});
          }
        }, 1);
        return socket;
      },
    });
    expect(await collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }))).toEqual([1, 2]);
    expect(sockets[0]!.closed).toEqual([1000, 'done']);
    expect(sockets[0]!.url).toBe('ws://api.test/v1/threads/th-1/stream?after=0');
    await expect(collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }, { afterSeq: 2 }))).rejects.toThrow('keeps closing without progress');
    expect(t.streamMode).toBe('websocket');
  });

  it('the thread watch announces a new run even when the first read of its view fails', async () => {
    const urls: string[] = [];
    let views = 0;
    const runFrame = JSON.stringify({ pos: 7, run: 'run-2', type: 'event', event: envelope(1) });
    const controller = new AbortController();
    const fetchImpl = (input: RequestInfo | URL) => {
      const url = String(input);
      urls.push(url);
      if (url.includes('/stream')) {
        // A watch that never announces the run ends here instead of reconnecting for good.
        if (urls.filter((u) => u.includes('/stream')).length > 4) controller.abort();
        return Promise.resolve(new Response(`data: ${runFrame}\n\n`, { status: 200, headers: { 'content-type': 'text/event-stream' } }));
      }
      views += 1;
      // The read that follows the new run's frame fails once, as a passing fault would.
      if (views === 2) return Promise.resolve(Response.json({ error: { code: 'unavailable', message: 'try again' } }, { status: 500 }));
      const activeRun = views === 1 ? null : { id: 'run-2', status: 'running' };
      return Promise.resolve(Response.json({ id: 'th-1', activeRun, runStreams: {}, lastPos: 3 }));
    };
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: fetchImpl as typeof fetch, stream: 'sse', reconnectBaseMs: 1 });
    let announced: unknown;
    for await (const item of t.watchThread('th-1', controller.signal)) {
      announced = item;
      controller.abort();
    }
    expect(announced).toMatchObject({ type: 'run', run: { id: 'run-2', status: 'running' } });
    // The second connection asks again from before the run's frame.
    expect(urls.filter((u) => u.includes('/stream')).map((u) => new URL(u).searchParams.get('after'))).toEqual(['3', '3']);
  });

  it('aborting closes the socket with "aborted"', async () => {
    const controller = new AbortController();
    let socket: FakeSocket | undefined;
    const t = new CloudTransport({
      baseUrl: 'http://api.test/v1',
      fetch: fakeService([]).fetch,
      stream: 'websocket',
      webSocket: (url) => {
        socket = new FakeSocket(url);
        setTimeout(() => socket?.onopen?.({}), 1);
        return socket;
      },
    });
    const pending = collect(t.subscribe({ id: 'run-1', threadId: 'th-1' }, {}, controller.signal));
    await new Promise((resolve) => setTimeout(resolve, 10));
    controller.abort();
    expect(await pending).toEqual([]);
    expect(socket!.closed).toEqual([1000, 'aborted']);
  });
});

describe('CloudTransport operations', () => {
  it('listThreads for runtime "local" makes no request', async () => {
    const service = fakeService([]);
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: service.fetch });
    expect(await t.listThreads({ runtime: 'local' })).toEqual({ items: [], nextCursor: null });
    expect(service.urls).toEqual([]);
  });

  const unsupported: [string, (t: CloudTransport) => Promise<unknown>, string, string][] = [
    ['submitPrMetadata', (t) => t.submitPrMetadata(), 'submitPrMetadata', 'pull requests are published with POST /threads/:id/pull-request'],
    ['listArtifacts', (t) => t.listArtifacts(), 'artifacts', 'the platform keeps no run artifacts yet'],
    ['listMcpServers', (t) => t.listMcpServers(), 'mcp', 'the platform has no MCP servers yet'],
    ['setMcpServerSecret', (t) => t.setMcpServerSecret(), 'mcp', 'the platform has no MCP servers yet'],
    ['respondBackgroundTask', (t) => t.respondBackgroundTask(), 'respondBackgroundTask', 'cloud sub-agents ask for no approvals (starting one is approved instead)'],
    ['setBackgroundApprovals', (t) => t.setBackgroundApprovals(), 'setBackgroundApprovals', 'cloud sub-agents ask for no approvals (starting one is approved instead)'],
    ['compactThread', (t) => t.compactThread(), 'compact', "the platform's sessions summarize themselves"],
    ['listAgentFiles', (t) => t.listAgentFiles(), 'agentFiles', "a cloud thread's agent files are a repository's (GET /v1/repos/agents through the git host)"],
    ['respond edit', (t) => t.respond('th', 'run', { decision: 'edit', args: {} }), 'respond', 'the platform approves or rejects only'],
    ['startRun repoAgent', (t) => t.startRun('th', { input: 'x', agent: { repo: '', repoPath: 'a.md' } }), 'repoAgent', 'a repository agent on the platform names its repository (owner/name)'],
  ];
  it.each(unsupported)('%s is unsupported', async (_name, call, operation, reason) => {
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: fakeService([]).fetch });
    const error = await call(t).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnsupportedOperationError);
    expect(error).toMatchObject({ operation, message: `${operation} is not supported: ${reason}`, code: 'unsupported_operation' });
  });

  it('ids that would climb out of their resource are refused before any request', async () => {
    const service = fakeService([]);
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: service.fetch });
    for (const id of ['..', '.', '%2E%2e', '']) await expect(t.deleteThread(id)).rejects.toMatchObject({ name: 'InvalidInputError' });
    await t.getThread('a/../b');
    expect(service.urls).toEqual(['http://api.test/v1/threads/a%2F..%2Fb']);
  });

  it('background operations need a thread', async () => {
    const t = new CloudTransport({ baseUrl: 'http://api.test/v1', fetch: fakeService([]).fetch });
    await expect(t.listBackgroundTasks('')).rejects.toEqual(
      new ConfigurationError("listBackgroundTasks: a cloud thread's background tasks are read through its thread (agent.backgroundTasks())"),
    );
    expect(t.capabilities.unsupportedReasons.createPr).toBe('pull requests are published with POST /threads/:id/pull-request');
  });

  it('builds the start body from the input, the model metadata, the agent and the asks', () => {
    expect(
      startRunBody({
        input: { text: 'Go', attachments: ['a1', { id: 'a2' }] },
        agent: { repo: 'o/r', repoPath: '.agents/x.md' },
        options: { model: { id: 'm1', effort: 'high', metadata: { vision: false, max_tokens: 10, max_prompt_tokens: 5, supported_endpoints: ['chat'], other: 1 } } },
        asks: { skill: 's', skills: ['a'], subagent: 'sub', toolHint: { servers: ['gh'] } },
      }),
    ).toEqual({
      text: 'Go',
      attachmentIds: ['a1', 'a2'],
      modelSupportsImages: false,
      model: 'm1',
      effort: 'high',
      max_prompt_tokens: 5,
      max_tokens: 10,
      supported_endpoints: ['chat'],
      agent: 'repo:o/r:.agents/x.md',
      skill: 's',
      skills: ['a'],
      subagent: 'sub',
      toolHint: { servers: ['gh'] },
    });
    expect(startRunBody({ input: 'Hi', agent: { system: 'agent' } })).toEqual({ text: 'Hi' });
    // The id of the request the page shows is for the local runtime: the service names its messages itself.
    expect(startRunBody({ input: { text: 'Hi', id: 'b1f0c7de-0000-4000-8000-000000000001' } })).toEqual({ text: 'Hi' });
    expect(startRunBody({ input: { text: 'Go', id: 'b1f0c7de-0000-4000-8000-000000000002', attachments: ['a1'] } })).toEqual({ text: 'Go', attachmentIds: ['a1'] });
    expect(startRunBody({ input: 'Hi', agent: { plugin: 'p', name: 'n' } })).toEqual({ text: 'Hi', agent: 'plugin:p/n' });
  });

  it('converts the service records', () => {
    expect(toRunInfo({ id: 'r', status: 'timeout', errorMessage: 'Too slow' }, 'th')).toEqual({
      id: 'r',
      threadId: 'th',
      runtime: 'cloud',
      status: 'expired',
      model: null,
      createdAt: '1970-01-01T00:00:00.000Z',
      completedAt: null,
      error: { message: 'Too slow', retryable: true },
      prs: [],
    });
    expect(['pending', 'odd', 'cancelled'].map((status) => toRunInfo({ status }, 't').status)).toEqual(['queued', 'running', 'cancelled']);
    expect(
      toThreadInfo({ sessionId: 's1', id: 'x', title: 'T', status: 'weird', repos: [{ url: 'o/r', branch: 'dev' }], createdAt: '2026-01-01T00:00:00Z', latestRun: { updatedAt: '2026-01-02T00:00:00Z' }, activeRun: { id: 'r9' }, pinned: true, archived: false }),
    ).toEqual({ id: 's1', runtime: 'cloud', title: 'T', status: 'idle', workspace: { repo: 'o/r', ref: 'dev' }, createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-02T00:00:00.000Z', activeRunId: 'r9', pinned: true });
    expect(toBackgroundTask({ id: 't', kind: 'command', status: 'failed', detail: 'exit 3' }, 'th')).toMatchObject({ kind: 'shell', title: 't', exitCode: 3 });
    expect(toBackgroundTask({ id: 't', kind: 'command', status: 'odd' }, 'th')).toBeNull();
  });
});
