// @vitest-environment node
// The local client against the real runtime executable, through a bridge that
// does the host's part (open rewritten, token requests answered), with runs
// on the dev service's scripted model gateway.
import { beforeAll, describe, expect, it } from 'vitest';
import { Agent } from '../agent';
import type { RunEvent } from '../deriver';
import type { AgentRun } from '../run';
import { startLocalRuntime } from '../testing/localRuntime';
import { deadline } from '../testing/setup';

const runtime = startLocalRuntime();
const { built, ports } = runtime;
let folder: string;
beforeAll(() => {
  folder = runtime.folder;
});

/** Runs `run` to its result, answering every approval request with `decide`. */
async function follow(run: AgentRun, decide?: (event: Extract<RunEvent, { type: 'request' }>) => Promise<void>) {
  const types: string[] = [];
  for await (const event of run.stream()) {
    types.push(event.type === 'tool_call' ? `tool_call:${event.name}:${event.status}` : event.type);
    if (event.type === 'request' && decide) await decide(event);
  }
  return { types, result: await run.wait() };
}

describe.skipIf(!built)('the local client against the runtime executable', () => {
  it('opens, creates a thread, runs a script on the dev gateway to the end and reads the transcript back', async () => {
    const agent = await Agent.create({ local: { cwd: folder }, hitl: 'never' });
    expect(agent.threadId).toMatch(/^local-/);
    expect(agent.transport.capabilities.runtime).toBe('local');
    const run = await agent.send('SCRIPT:hello');
    const { types, result } = await follow(run);
    expect(result).toMatchObject({ status: 'completed', text: 'Hello from the scripted model gateway. Nothing to do here.' });
    expect(types).toEqual(expect.arrayContaining(['status', 'assistant_delta', 'assistant', 'usage', 'done']));
    const page = await agent.messages();
    expect(page.items.map((m) => m.role)).toEqual(['human', 'ai']);
    expect(page.items[1]!.parts).toEqual(run.snapshot().messages[1]!.parts);
    await agent.close();
  });

  it.each([
    ['the message id the page sent', () => crypto.randomUUID(), (id: string, stored: string) => expect(stored).toBe(id)],
    // What the runtime does not take as an id (a path, say) is not used: it names the request itself.
    ['an id the runtime refuses', () => '../../etc/passwd', (_id: string, stored: string) => expect(stored).toMatch(/^msg-[0-9a-f-]{36}$/)],
  ])('a run started with %s keeps it as the id of its request, live and stored', async (_name, makeId, check) => {
    const agent = await Agent.create({ local: { cwd: folder }, hitl: 'never' });
    const id = makeId();
    // The run input as the chat session sends it: the text with the id of the message it shows.
    const input = { text: 'SCRIPT:hello', id };
    const record = await agent.transport.startRun(agent.threadId, { input, idempotencyKey: crypto.randomUUID() });
    const run = await agent.getRun(record.id);
    expect((await run.wait()).status).toBe('completed');
    const started = run.snapshot().messages.find((m) => m.role === 'human');
    const stored = (await agent.messages()).items.find((m) => m.role === 'human');
    check(id, stored!.id);
    expect(started?.id).toBe(stored!.id);
    await agent.close();
  });

  it('reads an attachment larger than one of the runtime\'s slices whole', async () => {
    const agent = await Agent.create({ local: { cwd: folder } });
    // 9 MiB: more than the 8 MiB the runtime answers at once, not a multiple of it.
    const bytes = new Uint8Array(9 * 1024 * 1024 + 5);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 131 + (i >> 16)) & 0xff;
    const attachment = await agent.uploadAttachment({ filename: 'capture.bin', bytes });
    const read = await agent.attachmentContent(attachment.id);
    expect(read.attachment).toMatchObject({ id: attachment.id, filename: 'capture.bin', sizeBytes: bytes.length });
    expect(read.bytes.length).toBe(bytes.length);
    expect(Buffer.from(read.bytes).equals(Buffer.from(bytes))).toBe(true);
    await agent.close();
  });

  it('asks before an edit, goes on once approved and follows the run to the end', async () => {
    const agent = await Agent.create({ local: { cwd: folder }, hitl: 'writes' });
    const run = await agent.send('SCRIPT:edit-readme');
    const { types, result } = await follow(run, () => run.respond('approve'));
    expect(result.status).toBe('completed');
    expect(types.filter((t) => t === 'request' || t === 'request_resolved')).toEqual(['request', 'request_resolved', 'request', 'request_resolved']);
    expect(types).toContain('tool_call:edit_file:completed');
    expect(result.text).toContain('README.md now ends with the line');
    await agent.close();
  });

  it('cancels a long command', async () => {
    const agent = await Agent.create({ local: { cwd: folder }, hitl: 'never' });
    // The command sleeps far longer than the deadline: only a cancel that stops it ends the run in time.
    const run = await agent.send('SCRIPT:slow-command');
    const ended = (async () => {
      for await (const event of run.stream()) {
        if (event.type === 'tool_call' && event.status === 'running') await run.cancel();
      }
      return run.wait();
    })();
    expect((await deadline(ended, 'the cancelled run to end')).status).toBe('cancelled');
    await agent.close();
  });

  it('opens the runtime again after it is killed, with the same thread', async () => {
    const agent = await Agent.create({ local: { cwd: folder } });
    const before = ports.length;
    // The next call goes to a new process once the host has heard of the old one's end; a call
    // made before that fails with the old one.
    await ports.at(-1)!.kill();
    expect((await agent.transport.getThread(agent.threadId)).id).toBe(agent.threadId);
    expect(ports.length).toBe(before + 1);
    const run = await agent.send('SCRIPT:hello', { hitl: 'never' });
    expect((await run.wait()).status).toBe('completed');
    await agent.close();
  });
});
