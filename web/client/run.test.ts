import { describe, expect, it, vi } from 'vitest';
import { Agent } from './agent';
import { CLOUD_CAPABILITIES } from './cloud';
import { AgentBusyError, ConfigurationError, StreamExpiredError, UnsupportedOperationError } from './errors';
import type { RunEventEnvelope } from './messages';
import { AgentRun, MAX_REPUMPS, repumpDelay } from './run';
import type { AgentTransport, RespondInput, StartRunInput } from './transport';
import type { RunInfo, RunStatus, TransportCapabilities } from './types';

const LOCAL_CAPABILITIES: TransportCapabilities = { ...CLOUD_CAPABILITIES, runtime: 'local' };

const run = (status: RunStatus = 'running', extra: Partial<RunInfo> = {}): RunInfo => ({
  id: 'run-1',
  threadId: 'th-1',
  runtime: 'cloud',
  status,
  model: null,
  createdAt: '2026-01-01T00:00:00.000Z',
  completedAt: null,
  error: null,
  prs: [],
  ...extra,
});

let seqCounter = 0;
const ev = (method: string, data: Record<string, unknown>, seq?: number): RunEventEnvelope =>
  ({ type: 'event', seq: seq ?? (seqCounter += 1), method, params: { namespace: [], data, timestamp: 0 } }) as RunEventEnvelope;
const text = (value: string) => [
  ev('messages', { event: 'message-start', id: `m${seqCounter}`, role: 'ai' }),
  ev('messages', { event: 'content-block-delta', delta: { type: 'text-delta', text: value } }),
  ev('messages', { event: 'message-finish', id: `m${seqCounter}` }),
];

/**
 * A transport whose subscriptions play scripted segments, one per call, each
 * filtered by afterSeq like a real stream; getRun answers from `records`.
 */
function scripted(segments: (RunEventEnvelope[] | Error)[], records: RunInfo[] = [], runtime: 'cloud' | 'local' = 'cloud') {
  const calls = { subscribe: [] as number[], getRun: 0, respond: [] as RespondInput[], cancel: 0, startRun: [] as StartRunInput[] };
  let lastRecord = run('running');
  const transport = {
    runtime,
    capabilities: runtime === 'local' ? LOCAL_CAPABILITIES : CLOUD_CAPABILITIES,
    async *subscribe(_run: unknown, options: { afterSeq?: number } = {}) {
      calls.subscribe.push(options.afterSeq ?? -1);
      const segment = segments.shift() ?? [];
      if (segment instanceof Error) throw segment;
      for (const envelope of segment) if (envelope.seq > (options.afterSeq ?? -1)) yield envelope;
    },
    getRun() {
      calls.getRun += 1;
      lastRecord = records.shift() ?? lastRecord;
      return Promise.resolve(lastRecord);
    },
    respond(_t: string, _r: string, response: RespondInput) {
      calls.respond.push(response);
      return Promise.resolve();
    },
    cancelRun() {
      calls.cancel += 1;
      return Promise.resolve();
    },
    startRun(_t: string, input: StartRunInput) {
      calls.startRun.push(input);
      return Promise.resolve(run('queued', { id: `run-${calls.startRun.length}` }));
    },
    getThread: (id: string) => Promise.resolve({ id, runtime, title: null, status: 'idle', workspace: null, createdAt: '', updatedAt: '', activeRunId: null }),
    createThread: () => Promise.resolve({ id: runtime === 'local' ? 'local-1' : 'th-1', runtime, title: null, status: 'idle', workspace: null, createdAt: '', updatedAt: '', activeRunId: null }),
    dispose: () => Promise.resolve(),
  } as unknown as AgentTransport;
  return { transport, calls };
}

const instant = () => Promise.resolve();

describe('AgentRun pumping', () => {
  it('a cloud run stopped at an approval resolves wait with "interrupted" and does not pump until answered', async () => {
    seqCounter = 0;
    const first = [ev('lifecycle', { event: 'started' }), ev('input', { event: 'input.requested', interruptId: 'i1', payload: { toolName: 'bash' } }), ev('lifecycle', { event: 'interrupted' })];
    const second = [ev('input', { event: 'input.resolved', interruptId: 'i1', decision: 'approve' }), ev('lifecycle', { event: 'running' }), ...text('Done'), ev('lifecycle', { event: 'completed' })];
    const { transport, calls } = scripted([first, [...first, ...second]]);
    const handle = new AgentRun(run(), { transport, sleep: instant });
    const paused = await handle.wait();
    expect(paused).toMatchObject({ status: 'interrupted', id: 'run-1' });
    expect(handle.snapshot().interrupt).toEqual({ interruptId: 'i1', payload: { toolName: 'bash' } });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls.subscribe).toEqual([-1]);
    await handle.respond('approve');
    expect(calls.respond).toEqual([{ decision: 'approve', interruptId: 'i1' }]);
    const done = await handle.wait();
    expect(done).toMatchObject({ status: 'completed', text: 'Done' });
    expect(calls.subscribe).toEqual([-1, 3]);
    expect(handle.snapshot().messages.at(-1)?.parts).toEqual([{ type: 'text', text: 'Done' }]);
  });

  it('an answer that lands while the pump that paused the run is still finishing follows the run on', async () => {
    seqCounter = 0;
    const first = [ev('lifecycle', { event: 'started' }), ev('input', { event: 'input.requested', interruptId: 'i1' }), ev('lifecycle', { event: 'interrupted' })];
    const second = [ev('lifecycle', { event: 'running' }), ...text('Done'), ev('lifecycle', { event: 'completed' })];
    const { transport, calls } = scripted([first, [...first, ...second]]);
    // The paused pump's stream takes its time to close: the answer arrives before the pump has ended.
    let closeStream = () => {};
    const closing = new Promise<void>((resolve) => (closeStream = resolve));
    const subscribe = transport.subscribe.bind(transport);
    let subscriptions = 0;
    transport.subscribe = async function* (...args: Parameters<AgentTransport['subscribe']>) {
      const held = subscriptions++ === 0;
      try {
        yield* subscribe(...args);
      } finally {
        if (held) await closing;
      }
    };
    const handle = new AgentRun(run(), { transport, sleep: instant });
    expect(await handle.wait()).toMatchObject({ status: 'interrupted' });
    await handle.respond('approve');
    closeStream();
    await vi.waitFor(() => expect(calls.subscribe).toEqual([-1, 3]));
    expect(await handle.wait()).toMatchObject({ status: 'completed', text: 'Done' });
  });

  it('a cloud run stopped at an approval is followed to its end while its record still reads "interrupted" after the cancel', async () => {
    seqCounter = 0;
    const ask = [ev('lifecycle', { event: 'started' }), ev('input', { event: 'input.requested', interruptId: 'i1' }), ev('lifecycle', { event: 'interrupted' })];
    // The service takes the cancel before it has ended the run: the first record read after it is still "interrupted".
    const { transport, calls } = scripted([ask, []], [run('interrupted'), run('cancelled')]);
    const handle = new AgentRun(run(), { transport, sleep: instant });
    expect(await handle.wait()).toMatchObject({ status: 'interrupted' });
    await handle.cancel();
    expect(await handle.wait()).toMatchObject({ status: 'cancelled' });
    expect(calls).toMatchObject({ cancel: 1, getRun: 2, subscribe: [-1, 3], respond: [] });
  });

  it('a run that ends "failed" while the service reports it cancelled finishes as cancelled', async () => {
    seqCounter = 0;
    const { transport } = scripted([[ev('lifecycle', { event: 'started' }), ev('lifecycle', { event: 'failed' })]], [run('cancelled')]);
    expect(await new AgentRun(run(), { transport }).wait()).toMatchObject({ status: 'cancelled' });
  });

  it('a stream that ends early repumps after the last seq; the service settles the end', async () => {
    seqCounter = 0;
    const waits: number[] = [];
    const { transport, calls } = scripted([[ev('lifecycle', { event: 'started' }), ...text('Part')], [], [...text(' two')]], [run('running'), run('running'), run('completed', { completedAt: '2026-01-01T00:00:05.000Z', error: null })]);
    const handle = new AgentRun(run(), {
      transport,
      sleep: (ms) => {
        waits.push(ms);
        return Promise.resolve();
      },
    });
    const result = await handle.wait();
    expect(result).toMatchObject({ status: 'completed', text: ' two', durationMs: 5000 });
    expect(calls.subscribe).toEqual([-1, 4, 4]);
    // The count starts again with every applied envelope.
    expect(waits).toEqual([250, 500]);
    const events: string[] = [];
    for await (const event of handle.stream()) events.push(event.type);
    expect(events.at(-1)).toBe('done');
    const raw: number[] = [];
    for await (const envelope of handle.stream({ raw: true })) raw.push(envelope.seq);
    expect(raw).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });

  it('fails after 130 repumps without an event, with waits growing to 5 s', async () => {
    const waits: number[] = [];
    const { transport } = scripted([], []);
    const handle = new AgentRun(run(), {
      transport,
      sleep: (ms) => {
        waits.push(ms);
        return Promise.resolve();
      },
    });
    await expect(handle.wait()).rejects.toThrow('Run run-1 stopped producing events while still active');
    expect(waits).toHaveLength(MAX_REPUMPS);
    expect([1, 2, 3, 6, 7, 130].map(repumpDelay)).toEqual([250, 500, 1000, 5000, 5000, 5000]);
  });

  it('a run already terminal with no events settles from the service; an expired stream too', async () => {
    const { transport, calls } = scripted([], [run('completed', { error: { message: 'x', retryable: false } })]);
    expect(await new AgentRun(run('completed'), { transport }).wait()).toMatchObject({ status: 'completed', error: { message: 'x' } });
    expect(calls.subscribe).toEqual([]);
    const expired = scripted([new StreamExpiredError('run-1')], [run('failed')]);
    expect(await new AgentRun(run(), { transport: expired.transport }).wait()).toMatchObject({ status: 'failed' });
  });

  it('other stream errors fail the run', async () => {
    const { transport } = scripted([new ConfigurationError('broken')]);
    const handle = new AgentRun(run(), { transport });
    await expect(handle.wait()).rejects.toThrow('broken');
    await expect((async () => { for await (const _ of handle.stream()) void _; })()).rejects.toThrow('broken');
  });

  it('an automatic answer responds to the request and follows on', async () => {
    seqCounter = 0;
    const ask = [ev('input', { event: 'input.requested', interruptId: 'i9', payload: { toolName: 'write_file', input: { path: 'a' } } }), ev('lifecycle', { event: 'interrupted' })];
    const { transport, calls } = scripted([ask, [ev('lifecycle', { event: 'running' }), ev('lifecycle', { event: 'completed' })]], [], 'local');
    const autoAnswer = vi.fn(() => ({ decision: 'reject' as const, reason: 'No writes' }));
    const handle = new AgentRun(run(), { transport, autoAnswer });
    expect(await handle.wait()).toMatchObject({ status: 'completed' });
    expect(autoAnswer).toHaveBeenCalledWith({ interruptId: 'i9', payload: { toolName: 'write_file', input: { path: 'a' } } });
    expect(calls.respond).toEqual([{ decision: 'reject', reason: 'No writes', interruptId: 'i9' }]);
  });

  it('on the local runtime an interrupt subscribes again at once; a 409 from respond re-subscribes and is rethrown', async () => {
    seqCounter = 0;
    const ask = [ev('input', { event: 'input.requested', interruptId: 'i1' }), ev('lifecycle', { event: 'interrupted' })];
    const { transport, calls } = scripted([ask, [], [ev('lifecycle', { event: 'completed' })]], [run('interrupted')], 'local');
    const handle = new AgentRun(run(), { transport, sleep: instant });
    expect(await handle.wait()).toMatchObject({ status: 'interrupted' });
    expect(calls.subscribe).toEqual([-1, 2]);
    transport.respond = () => Promise.reject(new AgentBusyError({ message: 'Not waiting', status: 409 }));
    await expect(handle.respond('approve')).rejects.toBeInstanceOf(AgentBusyError);
    expect(await handle.wait()).toMatchObject({ status: 'completed' });
    expect(calls.subscribe).toEqual([-1, 2, 2]);
  });

  it('envelopes replayed with an old seq change nothing; onEvent sees each applied one first', async () => {
    seqCounter = 0;
    const seen: number[] = [];
    const started = ev('lifecycle', { event: 'started' });
    const { transport } = scripted([[started, { ...started }, ...text('A'), ev('lifecycle', { event: 'completed' })]]);
    const handle = new AgentRun(run(), { transport, onEvent: (e) => void seen.push(e.seq) });
    const snapshots: number[] = [];
    handle.subscribe((s) => snapshots.push(s.lastSeq));
    await handle.wait();
    expect(snapshots).toEqual([1, 2, 3, 4, 5, 5]);
    expect(seen).toEqual([1, 2, 3, 4, 5]);
  });

  it('operations need their capability', async () => {
    const { transport } = scripted([]);
    const local = { ...transport, capabilities: { ...LOCAL_CAPABILITIES, operations: [], unsupportedReasons: { retry: 'no retries here' } } } as AgentTransport;
    const handle = new AgentRun(run(), { transport: local });
    await expect(handle.cancel()).rejects.toBeInstanceOf(UnsupportedOperationError);
    await expect(handle.retry()).rejects.toThrow('retry is not supported: no retries here');
    expect(() => handle.prepareRerun()).toThrow('prepareRerun is not supported: no retries here');
    expect(() => handle.listArtifacts()).toThrow('listArtifacts is not supported: not supported by this runtime');
    expect(handle.supports('cancel')).toBe(false);
    handle.close();
  });
});

describe('Agent', () => {
  const cloud = { baseUrl: 'http://api.test/v1' };
  const cases: [string, Parameters<typeof Agent.create>[0], string][] = [
    ['both', { cloud, local: { cwd: '/w' } }, 'Pass exactly one of `cloud` or `local`, not both'],
    ['neither', {}, 'Pass exactly one of `cloud` or `local`'],
    ['a local thread with cloud options', { cloud, threadId: 'local-1' }, 'Thread local-1 is a local thread but `cloud` options were passed'],
    ['a cloud thread with local options', { local: { cwd: '/w' }, threadId: 'th-1' }, 'Thread th-1 is a cloud thread but `local` options were passed'],
    ['repos and an environment', { cloud: { ...cloud, repos: ['a/b'], environmentId: 'env' } }, '`cloud.repos` and `cloud.environmentId` are mutually exclusive'],
    ['eleven repos', { cloud: { ...cloud, repos: Array.from({ length: 11 }, (_, i) => `o/r${i}`) } }, '`cloud.repos`: at most 10 repositories'],
    ['no folder', { local: { cwd: '  ' } }, '`local.cwd` is required'],
    ['a local agent in a browser page', { local: { cwd: '/w' } }, 'local runtime is not supported: local agents cannot run inside a browser page: they run in the desktop app'],
  ];
  it.each(cases)('create refuses %s', async (_name, options, message) => {
    await expect(Agent.create(options)).rejects.toThrow(message);
  });

  it('sends with the defaults, and two sends without a key use two keys', async () => {
    const { transport, calls } = scripted([[], []], [run('completed'), run('completed')]);
    const agent = await Agent.create({ cloud: { ...cloud, repos: ['o/r'] }, transport, model: 'm1', hitl: 'never' });
    await agent.send('Hi');
    await agent.send({ text: 'With files', attachments: ['att-1'] }, { skills: [], subagent: 'critic', model: { id: 'm2', effort: 'low' } });
    expect(calls.startRun[0]).toEqual({ input: 'Hi', agent: { system: 'agent' }, options: { model: { id: 'm1' }, hitl: 'never' }, idempotencyKey: expect.any(String) });
    expect(calls.startRun[1]).toMatchObject({ input: { text: 'With files', attachments: ['att-1'] }, options: { model: { id: 'm2', effort: 'low' } }, asks: { subagent: 'critic' } });
    expect(calls.startRun[0]!.idempotencyKey).not.toBe(calls.startRun[1]!.idempotencyKey);
    await agent.close();
  });

  it('getRun refuses a run of another thread; watchThread needs a thread stream', async () => {
    const { transport } = scripted([], [run('completed', { threadId: 'th-other' })]);
    const agent = await Agent.create({ cloud, transport, threadId: 'th-1' });
    await expect(agent.getRun('run-1')).rejects.toMatchObject({ message: 'Run run-1 does not belong to thread th-1', code: 'not_found', status: 404 });
    expect(() => agent.watchThread()).toThrow('watchThread is not supported: this runtime has no thread stream');
  });
});
