// @vitest-environment node
// The cloud transport against the dev service's agent routes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { applyEnvelope, MessageAssembler } from './assembler';
import { CloudTransport } from './cloud';
import { AgentBusyError, LimitReachedError, NetworkError, RunNotFoundError, StreamExpiredError, ThreadNotFoundError } from './errors';
import type { RunEventEnvelope } from './messages';
import { startCloud, type Cloud } from './testing/devService.mjs';
import type { RunInfo } from './types';

let cloud: Cloud;

beforeAll(async () => {
  cloud = await startCloud();
  await cloud.addScripts({
    long: [
      { tool: 'read_file', args: { path: 'README.md' } },
      { tool: 'run_command', args: { command: 'npm test' } },
      { text: 'A long answer that streams in many small pieces so the stream has many frames to lose.' },
    ],
    'paced-long': [{ delayMs: 40, tool: 'run_command', args: { command: 'sleep 3' } }, { text: 'done' }],
    approve: [{ tool: 'run_command', args: { command: 'make' } }, { text: 'Built.' }],
    upload: [{ tool: 'run_command', args: { command: 'sleep 2', background: true } }, { text: 'Started.' }],
  });
});
afterAll(() => cloud.close());

function transport(options: Partial<ConstructorParameters<typeof CloudTransport>[0]> = {}) {
  return new CloudTransport({ baseUrl: cloud.apiBaseUrl, stream: 'sse', reconnectBaseMs: 5, ...options });
}

async function startIn(t: CloudTransport, script: string, workspace: { repo: string } | undefined = { repo: 'merrowfeld/demo' }, approvals?: 'commands') {
  const thread = await t.createThread({ workspace: workspace ?? { repo: 'x' }, ...(approvals ? { approvals } : {}) });
  const run = await t.startRun(thread.id, { input: `SCRIPT:${script}`, idempotencyKey: crypto.randomUUID() });
  return { thread, run };
}

async function collect(iterable: AsyncIterable<RunEventEnvelope>, until?: (envelope: RunEventEnvelope) => boolean | Promise<boolean>) {
  const out: RunEventEnvelope[] = [];
  for await (const envelope of iterable) {
    out.push(envelope);
    if (until && (await until(envelope))) break;
  }
  return out;
}

const seqs = (list: RunEventEnvelope[]) => list.map((envelope) => envelope.seq);
const lastEvent = (list: RunEventEnvelope[]) => (list.at(-1)?.params.data as { event?: string } | undefined)?.event;

async function settled(t: CloudTransport, run: RunInfo): Promise<RunInfo> {
  for (let i = 0; i < 400; i += 1) {
    const current = await t.getRun(run.threadId, run.id);
    if (current.status !== 'queued' && current.status !== 'running') return current;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error('the run did not settle');
}

describe('cloud runs against the dev service', () => {
  it('streams a run to the end and reads it back as a transcript', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'list-and-read');
    expect(run).toMatchObject({ threadId: thread.id, runtime: 'cloud', status: 'queued' });
    const envelopes = await collect(t.subscribe(run));
    expect(seqs(envelopes)).toEqual(envelopes.map((_, i) => i + 1));
    expect(lastEvent(envelopes)).toBe('completed');

    const assembler = new MessageAssembler();
    assembler.beginRun(run.id);
    for (const envelope of envelopes) applyEnvelope(assembler, envelope, run.id);
    const live = assembler.getMessages();
    expect(live.map((m) => m.role)).toEqual(['human', 'ai', 'ai']);
    expect(live[1]!.parts.map((p) => (p.type === 'tool-invocation' ? [p.toolName, p.state] : p.type))).toEqual([
      ['ls', 'completed'],
      ['read_file', 'completed'],
    ]);

    const stored = await t.getMessages(thread.id);
    expect(stored.items.map((m) => m.id)).toEqual(live.map((m) => m.id));
    // Stored tool calls carry no description: the transcript derives one.
    const withoutDescription = (part: object) => Object.fromEntries(Object.entries(part).filter(([key]) => key !== 'description'));
    expect(stored.items[1]!.parts).toEqual(live[1]!.parts.map(withoutDescription));
    const older = await t.getMessages(thread.id, { limit: 1 });
    expect(older.items).toHaveLength(1);
    expect(older.nextCursor).not.toBeNull();
    const rest = await t.getMessages(thread.id, { cursor: older.nextCursor! });
    expect([...rest.items, ...older.items].map((m) => m.id)).toEqual(live.map((m) => m.id));
    expect(await t.getThread(thread.id)).toMatchObject({ id: thread.id, status: 'idle', workspace: { repo: 'merrowfeld/demo' }, activeRunId: null });
    expect(await t.listRuns(thread.id)).toMatchObject([{ id: run.id, status: 'completed' }]);
  });

  // Stream faults, each applied to every connection of a thread.
  const recovering: [string, Record<string, unknown>][] = [
    ['connections closing after 3 frames', { closeAfter: 3 }],
    ['stale frames first', { stale: true, closeAfter: 5 }],
    ['every frame twice', { duplicate: true, closeAfter: 4 }],
    ['malformed frames', { malformed: true, closeAfter: 6 }],
    ['frames of other runs', { foreignRuns: true, closeAfter: 2 }],
    ['a 503 for the first two connections', { status: 503, times: 2 }],
  ];
  it.each(recovering)('recovers from %s with no event lost or repeated', async (_name, stream) => {
    const t = transport();
    const thread = await t.createThread({ workspace: { repo: 'merrowfeld/demo' } });
    await cloud.setFaults(thread.id, { stream });
    const run = await t.startRun(thread.id, { input: 'SCRIPT:long' });
    const envelopes = await collect(t.subscribe(run));
    const all = (await cloud.inspect(thread.id)).runs[0]!.events;
    expect(seqs(envelopes)).toEqual(Array.from({ length: all }, (_, i) => i + 1));
    expect(lastEvent(envelopes)).toBe('completed');
    if (stream.closeAfter) expect((await cloud.inspect(thread.id)).connections).toBeGreaterThan(2);
  });

  it('resumes after afterSeq without repeating what the caller already has', async () => {
    const t = transport();
    const { run } = await startIn(t, 'long');
    const first = await collect(t.subscribe(run), (envelope) => envelope.seq === 10);
    const rest = await collect(t.subscribe(run, { afterSeq: 10 }));
    expect(seqs([...first, ...rest])).toEqual(Array.from({ length: first.length + rest.length }, (_, i) => i + 1));
  });

  it('a stream that keeps closing without progress fails after maxReconnects', async () => {
    const t = transport({ maxReconnects: 8, reconnectBaseMs: 1 });
    const thread = await t.createThread({ workspace: { repo: 'merrowfeld/demo' } });
    const run = await t.startRun(thread.id, { input: 'SCRIPT:paced-long' });
    await cloud.setFaults(thread.id, { stream: { silentCloses: 100 } });
    await expect(collect(t.subscribe(run))).rejects.toThrow(`Event stream for run ${run.id} keeps closing without progress`);
    expect((await cloud.inspect(thread.id)).connections).toBe(9);
    await t.cancelRun(thread.id, run.id);
  });

  it('a stream that closes without progress while the run has completed ends quietly', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'hello');
    await settled(t, run);
    await cloud.setFaults(thread.id, { stream: { silentCloses: 100 } });
    expect(await collect(t.subscribe(run))).toEqual([]);
    expect((await cloud.inspect(thread.id)).connections).toBe(2);
  });

  it('an expired stream fails with StreamExpiredError', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'hello');
    await cloud.setFaults(thread.id, { stream: { status: 410 } });
    await expect(collect(t.subscribe(run))).rejects.toBeInstanceOf(StreamExpiredError);
  });

  it('cancels a long command; the stream ends and the run is cancelled', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'slow-command');
    const envelopes = await collect(t.subscribe(run), async (envelope) => {
      if ((envelope.params.data as { event?: string }).event === 'tool-started') await t.cancelRun(thread.id, run.id);
      return false;
    });
    expect(lastEvent(envelopes)).toBe('cancelled');
    expect((await t.getRun(thread.id, run.id)).status).toBe('cancelled');
  });

  it('stops at an approval, resumes after respond, and follows the run to the end', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'approve', undefined, 'commands');
    const before = await collect(t.subscribe(run));
    expect(lastEvent(before)).toBe('interrupted');
    expect((await t.getActiveRun(thread.id))?.status).toBe('interrupted');
    await expect(t.respond(thread.id, run.id, { decision: 'edit', args: {} })).rejects.toThrow('the platform approves or rejects only');
    await t.respond(thread.id, run.id, { decision: 'approve' });
    const after = await collect(t.subscribe(run, { afterSeq: before.at(-1)!.seq }));
    expect(after[0]!.seq).toBe(before.at(-1)!.seq + 1);
    expect(after.map((e) => (e.params.data as { event?: string }).event)).toEqual(expect.arrayContaining(['input.resolved', 'tool-finished', 'completed']));
  });

  it('the idempotent start survives a dropped answer and a 503', async () => {
    const t = new CloudTransport({ baseUrl: cloud.apiBaseUrl, stream: 'sse' });
    const thread = await t.createThread({ workspace: { repo: 'merrowfeld/demo' } });
    await cloud.setFaults(thread.id, { runs: { dropAnswer: 1 } });
    const run = await t.startRun(thread.id, { input: 'SCRIPT:hello', idempotencyKey: 'key-dropped' });
    expect((await cloud.inspect(thread.id)).runs.map((r) => r.id)).toEqual([run.id]);
    await settled(t, run);
    await cloud.setFaults(thread.id, { runs: { dropAnswer: 0, status: 503, retryAfter: 0.01, times: 1 } });
    const second = await t.startRun(thread.id, { input: 'SCRIPT:hello', idempotencyKey: 'key-503' });
    expect((await cloud.inspect(thread.id)).runs.map((r) => r.id)).toEqual([run.id, second.id]);
    await settled(t, second);
    // Without a key a start is never repeated.
    await cloud.setFaults(thread.id, { runs: { status: 503, times: 1 } });
    await expect(t.startRun(thread.id, { input: 'SCRIPT:hello' })).rejects.toBeInstanceOf(NetworkError);
    await cloud.setFaults(thread.id, { runs: { status: 429, code: 'limit_reached', times: 1 } });
    await expect(t.startRun(thread.id, { input: 'SCRIPT:hello', idempotencyKey: 'k3' })).rejects.toBeInstanceOf(LimitReachedError);
  });

  it('a busy thread answers AgentBusyError; unknown threads and runs have their own errors', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'slow-command');
    const error = await t.startRun(thread.id, { input: 'again' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AgentBusyError);
    expect(error).toMatchObject({ activeRunId: run.id, status: 409 });
    await t.cancelRun(thread.id, run.id);
    await expect(t.getThread('th-missing')).rejects.toBeInstanceOf(ThreadNotFoundError);
    await expect(t.getMessages('th-missing')).rejects.toThrow('Thread not found: th-missing');
    await expect(t.getRun(thread.id, 'run-never-seen')).rejects.toBeInstanceOf(RunNotFoundError);
    await expect(t.cancelRun(thread.id, 'run-never-seen')).rejects.toBeInstanceOf(RunNotFoundError);
  });

  it('watches a thread: the active run first, then runs as they start', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'slow-command');
    const controller = new AbortController();
    const seen: string[] = [];
    const watching = (async () => {
      for await (const item of t.watchThread(thread.id, controller.signal, { includeActive: true })) {
        if (item.type === 'run') seen.push(item.run.id);
        if (seen.length === 2) controller.abort();
      }
    })();
    await new Promise((resolve) => setTimeout(resolve, 50));
    await t.cancelRun(thread.id, run.id);
    await settled(t, run);
    const next = await t.startRun(thread.id, { input: 'SCRIPT:hello' });
    await watching;
    expect(seen).toEqual([run.id, next.id]);
  });

  it('uploads, reads and deletes attachments; lists background tasks and changes', async () => {
    const t = transport();
    const { thread, run } = await startIn(t, 'upload');
    await settled(t, run);
    // The run's background command lives for two seconds: it is looked at first.
    const tasks = await t.listBackgroundTasks(thread.id);
    expect(tasks).toMatchObject([{ kind: 'shell', status: 'running', title: 'sleep 2', threadId: thread.id }]);
    expect(await t.getBackgroundTaskOutput(thread.id, tasks[0]!.id, { maxChars: 4 })).toEqual({ id: tasks[0]!.id, available: true, text: 'p 2\n', truncated: true, outputFile: null });
    expect(await t.stopBackgroundTask(thread.id, tasks[0]!.id)).toBe(true);
    expect(await t.stopBackgroundTask(thread.id, tasks[0]!.id)).toBe(false);
    expect(await t.continueBackground(thread.id)).toBe(false);
    expect(await t.backgroundWaiting(thread.id)).toBe(0);
    const bytes = new Uint8Array(70_000).map((_, i) => i % 251);
    let binary = '';
    for (const byte of bytes) binary += String.fromCharCode(byte);
    const record = await t.uploadAttachment(thread.id, { filename: 'blob.bin', data: btoa(binary) });
    expect(record).toMatchObject({ filename: 'blob.bin', kind: 'file', sizeBytes: 70_000 });
    const content = await t.getAttachmentContent(thread.id, record.id);
    expect(content.attachment).toEqual(record);
    expect(content.data).toBe(btoa(binary));
    await t.deleteAttachment(thread.id, record.id);
    await expect(t.getAttachmentContent(thread.id, record.id)).rejects.toMatchObject({ code: 'not_found' });

    expect(await t.getGitDiff(thread.id)).toEqual({
      repositories: [{ repo: 'merrowfeld/demo', slug: 'demo', branch: `vantorelle/${thread.id}`, stats: { filesChanged: 0, insertions: 0, deletions: 0 } }],
      totalStats: { filesChanged: 0, insertions: 0, deletions: 0, reposWithChanges: 0 },
      base: { type: 'agent_branch', baseBranch: 'main', agentBranch: `vantorelle/${thread.id}` },
    });
  });
});
