import { describe, expect, it } from 'vitest';
import { applyEnvelope, MessageAssembler } from './assembler';
import type { RunEventEnvelope, ToolInvocationPart, UIMessage } from './messages';
import { cloudRuns, localSequence, match } from './testing/fixtures';

function replay(envelopes: RunEventEnvelope[], runId: string, assembler = new MessageAssembler()) {
  assembler.beginRun(runId);
  for (const envelope of envelopes) applyEnvelope(assembler, envelope, runId);
  return assembler;
}

const ev = (method: string, data: Record<string, unknown>, namespace: string[] = []): RunEventEnvelope =>
  ({ type: 'event', seq: 0, method, params: { namespace, data, timestamp: 0 } }) as RunEventEnvelope;

describe('MessageAssembler over recorded runs', () => {
  it.each(Object.values(cloudRuns).map((run) => [run.name, run] as const))('%s', (_name, run) => {
    const assembler = replay(run.envelopes, run.runId);
    expect(match(run.transcript, assembler.getMessages())).toBeNull();
  });

  it("the local runtime's recorded run", () => {
    const assembler = replay(localSequence(), 'id-run');
    expect(assembler.getMessages()).toMatchObject([
      { id: 'id-human', role: 'human', parts: [{ type: 'text', text: 'text' }] },
      { id: 'id-ai1', role: 'ai', parts: [{ type: 'tool-invocation', toolCallId: 'call-1', toolName: 'read_file', input: { path: 'notes.txt' }, description: 'Reading notes.txt', state: 'completed', output: 'first line\n' }] },
      { id: 'id-ai2', role: 'ai', parts: [{ type: 'text', text: 'Done reading' }] },
    ]);
  });

  it('every change gives a new list, message and part, and the old ones stay as they were', () => {
    const run = cloudRuns['reasoning-and-tool']!;
    const assembler = new MessageAssembler();
    assembler.beginRun(run.runId);
    const seen: { version: number; list: UIMessage[]; json: string }[] = [];
    for (const envelope of run.envelopes) {
      const before = assembler.getVersion();
      applyEnvelope(assembler, envelope, run.runId);
      const list = assembler.getMessages();
      if (assembler.getVersion() !== before) {
        const previous = seen.at(-1);
        if (previous) expect(list).not.toBe(previous.list);
        seen.push({ version: assembler.getVersion(), list, json: JSON.stringify(list) });
      }
    }
    for (const snapshot of seen) expect(JSON.stringify(snapshot.list)).toBe(snapshot.json);
    // Reading twice without a change gives the same list.
    expect(assembler.getMessages()).toBe(assembler.getMessages());
  });

  it('a text delta replaces only its own message and part', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'h', role: 'user' });
    assembler.handleMessagesEvent({ event: 'message-finish', id: 'h' });
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'reasoning' } });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 1, content: { type: 'text' } });
    const before = assembler.getMessages();
    assembler.handleMessagesEvent({ event: 'content-block-delta', index: 1, delta: { type: 'text-delta', text: 'x' } });
    const after = assembler.getMessages();
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1]!.parts[0]).toBe(before[1]!.parts[0]);
    expect(after[1]!.parts[1]).toEqual({ type: 'text', text: 'x' });
    expect(before[1]!.parts[1]).toEqual({ type: 'text', text: '' });
    expect(assembler.isStreaming()).toBe(true);
  });
});

describe('MessageAssembler live events', () => {
  it('tool arguments as JSON fragments update input only when the joined fragments parse', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    const tool = () => assembler.getMessages()[0]!.parts[0] as ToolInvocationPart;
    const chunk = (partial_json: string) =>
      assembler.handleMessagesEvent({
        event: 'content-block-delta',
        index: 3,
        delta: { type: 'block-delta', fields: { type: 'tool_call_chunk', id: 'c1', name: 'edit_file', partial_json } },
      });
    chunk('{"path":');
    expect(tool()).toMatchObject({ toolCallId: 'c1', toolName: 'edit_file', state: 'partial', partialArgs: '{"path":', input: {} });
    chunk('"a.ts"}');
    expect(tool()).toMatchObject({ partialArgs: '{"path":"a.ts"}', input: { path: 'a.ts' } });
    chunk(' trailing');
    expect(tool().input).toEqual({ path: 'a.ts' });
    assembler.handleMessagesEvent({ event: 'content-block-finish', index: 3 });
    // The joined text no longer parses: the finished call has no arguments, and stays partial until it starts.
    expect(tool()).toMatchObject({ state: 'partial', input: {} });
    assembler.handleToolsEvent({ event: 'tool-started', toolCallId: 'c1', input: { path: 'b.ts' } });
    expect(tool()).toMatchObject({ state: 'running', input: { path: 'b.ts' }, description: 'Editing b.ts' });
    assembler.handleToolsEvent({ event: 'tool-error', toolCallId: 'c1' });
    expect(tool()).toEqual({ type: 'tool-invocation', toolCallId: 'c1', toolName: 'edit_file', input: { path: 'b.ts' }, description: 'Editing b.ts', state: 'error', message: 'Tool error' });
    // Finished or failed invocations are not started again.
    assembler.handleToolsEvent({ event: 'tool-started', toolCallId: 'c1' });
    expect(tool().state).toBe('error');
  });

  it('ignores a second message-start with a known id, tool messages and tool result ids', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a', role: 'ai' });
    const version = assembler.getVersion();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a', role: 'ai' });
    assembler.handleMessagesEvent({ event: 'message-start', id: 't', role: 'ToolMessage' });
    assembler.handleMessagesEvent({ event: 'message-start', id: 'run-0a1b-2c-tool-call-1', role: 'ai' });
    expect(assembler.getVersion()).toBe(version);
    expect(assembler.getMessages().map((m) => m.id)).toEqual(['a']);
  });

  it('a message error lands on the open message; other content types give empty text', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'image' } });
    assembler.handleMessagesEvent({ event: 'error' });
    assembler.handleMessagesEvent({ event: 'message-finish', id: 'a', usage: { inputTokens: 3, outputTokens: 2 } });
    expect(assembler.getMessages()[0]).toMatchObject({
      parts: [{ type: 'text', text: '' }, { type: 'error', message: 'Message error' }],
      metadata: { inputTokens: 3, outputTokens: 2 },
    });
    expect(assembler.isStreaming()).toBe(false);
  });

  it('tool output streams only into a running invocation', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'tool_call', id: 'c', name: 'bash' } });
    assembler.handleToolsEvent({ event: 'tool-output-delta', toolCallId: 'c', delta: 'early' });
    assembler.handleToolsEvent({ event: 'tool-started', toolCallId: 'c', input: { command: 'cd web && FOO=1; npm test' } });
    assembler.handleToolsEvent({ event: 'tool-output-delta', toolCallId: 'c', delta: 'a' });
    assembler.handleToolsEvent({ event: 'tool-output-delta', toolCallId: 'c', delta: 'b' });
    expect(assembler.getMessages()[0]!.parts[0]).toMatchObject({ state: 'running', streamingOutput: 'ab', description: 'Running FOO=1' });
    assembler.handleToolsEvent({ event: 'tool-finished', toolCallId: 'c', output: { exitCode: 0 } });
    expect(assembler.getMessages()[0]!.parts[0]).toEqual({
      type: 'tool-invocation',
      toolCallId: 'c',
      toolName: 'bash',
      input: { command: 'cd web && FOO=1; npm test' },
      description: 'Running FOO=1',
      state: 'completed',
      output: { exitCode: 0 },
    });
  });

  it('interrupts: added on the last ai message, replaced while pending, never reopened once resolved', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'message-finish', id: 'a' });
    assembler.handleInterrupt({ interruptId: 'i1', payload: { n: 1 } });
    assembler.handleInterrupt({ interruptId: 'i1', payload: { n: 2 } });
    expect(assembler.getMessages()[0]!.parts).toEqual([{ type: 'interrupt', interruptId: 'i1', payload: { n: 2 }, resumable: true, state: 'pending' }]);
    assembler.resolveInterrupt('i1', 'reject', 'Not now');
    assembler.handleInterrupt({ interruptId: 'i1', payload: { n: 3 } });
    expect(assembler.getMessages()[0]!.parts).toEqual([
      { type: 'interrupt', interruptId: 'i1', payload: { n: 2 }, resumable: true, state: 'resolved', decision: 'reject', rejectionReason: 'Not now' },
    ]);
  });

  it('artifacts go to the last ai message once per id', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    const artifact = { type: 'artifact', id: 'art-1', payload: { kind: 'chart' }, createdAt: 5 } as const;
    assembler.appendPartToLastAIMessage(artifact);
    assembler.appendPartToLastAIMessage(artifact);
    expect(assembler.getMessages()[0]!.parts).toEqual([artifact]);
  });
});

describe('MessageAssembler snapshots and replay', () => {
  const human = (id: string, runId: string, extra: Partial<UIMessage> = {}): UIMessage => ({ id, role: 'human', parts: [{ type: 'text', text: id }], createdAt: 1, runId, ...extra });
  const ai = (id: string, runId: string, extra: Partial<UIMessage> = {}): UIMessage => ({ id, role: 'ai', parts: [{ type: 'text', text: id }], createdAt: 1, runId, ...extra });
  const artifact = { type: 'artifact', id: 'art', payload: 1, createdAt: 1 } as const;
  const attachment = { id: 'att', filename: 'a.png', mimeType: 'image/png', kind: 'image', sizeBytes: 3 } as const;

  it('a no-scope snapshot shorter than the live list is ignored; a full one keeps attachments and artifacts', () => {
    const assembler = new MessageAssembler();
    assembler.setUIMessages([human('h1', 'r1', { attachments: [attachment] }), ai('a1', 'r1', { parts: [artifact] })]);
    const version = assembler.getVersion();
    assembler.applySnapshot([human('h1', 'r1')]);
    expect(assembler.getVersion()).toBe(version);
    assembler.applySnapshot([human('h1-renamed', 'r1'), ai('a1', 'r1'), ai('a2', 'r1')]);
    const list = assembler.getMessages();
    expect(list.map((m) => m.id)).toEqual(['h1-renamed', 'a1', 'a2']);
    expect(list[0]!.attachments).toEqual([attachment]);
    expect(list[1]!.parts).toEqual([{ type: 'text', text: 'a1' }, artifact]);
  });

  it('a no-scope snapshot waits while a block is open', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'text' } });
    assembler.applySnapshot([ai('a', 'r'), ai('b', 'r')]);
    expect(assembler.getMessages().map((m) => m.id)).toEqual(['a']);
  });

  it('scope "run" updates messages by id for the replayed run only, skipping open ones', () => {
    const assembler = new MessageAssembler();
    assembler.setUIMessages([human('h1', 'r1'), ai('a1', 'r1', { parts: [{ type: 'text', text: 'old' }, artifact] })]);
    assembler.beginRun('r2');
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a2' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'text' } });
    assembler.applySnapshot([ai('a1', 'r1', { parts: [{ type: 'text', text: 'new' }] })], { scope: 'run', runId: 'r1' });
    expect(assembler.getMessages()[1]!.parts[0]).toEqual({ type: 'text', text: 'old' });
    assembler.applySnapshot(
      [human('h2', 'x'), ai('a1', 'r1', { parts: [{ type: 'text', text: 'new' }] }), ai('a2', 'r2', { parts: [{ type: 'text', text: 'snapshot' }] })],
      { scope: 'run', runId: 'r2' },
    );
    const list = assembler.getMessages();
    expect(list.map((m) => m.id)).toEqual(['h1', 'a1', 'a2', 'h2']);
    expect(list[1]!.parts).toEqual([{ type: 'text', text: 'new' }, artifact]);
    expect(list[2]!.parts).toEqual([{ type: 'text', text: '' }]);
    expect(list[3]!.runId).toBe('r2');
  });

  it('scope "thread" replaces the list unless it is another run than the replayed one', () => {
    const assembler = new MessageAssembler();
    assembler.setUIMessages([human('h1', 'r1'), ai('a1', 'r1', { parts: [artifact] })]);
    assembler.beginRunReplay('r1');
    assembler.applySnapshot([human('hx', 'r9')], { scope: 'thread', runId: 'r9' });
    expect(assembler.getMessages()).toEqual([]);
    assembler.applySnapshot([human('h1', 'r1'), ai('a1', 'r1')], { scope: 'thread', runId: 'r1' });
    expect(assembler.getMessages()[1]!.parts).toEqual([{ type: 'text', text: 'a1' }, artifact]);
  });

  it('replaying a run removes its messages and rebuilds them with their rich parts', () => {
    const run = cloudRuns['text-reply']!;
    const assembler = new MessageAssembler();
    assembler.setUIMessages([
      human('h0', 'r0'),
      ai('a0', 'r0'),
      human('msg-h1', run.runId, { attachments: [attachment] }),
      ai('msg-a1', run.runId, { parts: [{ type: 'text', text: 'Hello, world.' }, artifact] }),
      ai('stray', run.runId),
    ]);
    assembler.beginRunReplay(run.runId);
    expect(assembler.getMessages().map((m) => m.id)).toEqual(['h0', 'a0']);
    for (const envelope of run.envelopes) applyEnvelope(assembler, envelope, run.runId);
    const list = assembler.getMessages();
    expect(list.map((m) => m.id)).toEqual(['h0', 'a0', 'msg-h1', 'msg-a1']);
    expect(list[2]!.attachments).toEqual([attachment]);
    expect(list[3]!.parts).toEqual([artifact, { type: 'text', text: 'Hello, world.' }]);
  });

  it('prepends older messages not yet present and keeps tool positions', () => {
    const assembler = new MessageAssembler();
    assembler.handleMessagesEvent({ event: 'message-start', id: 'a' });
    assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'tool_call', id: 'c', name: 'ls' } });
    assembler.prependMessages([ai('old1', 'r', { seq: 3 }), ai('a', 'r'), ai('old1', 'r'), human('old2', 'r', { seq: 4 })]);
    expect(assembler.getMessages().map((m) => m.id)).toEqual(['old1', 'old2', 'a']);
    expect(assembler.oldestLoadedSeq()).toBe(3);
    assembler.handleToolsEvent({ event: 'tool-finished', toolCallId: 'c', output: 'x' });
    expect(assembler.getMessages()[2]!.parts[0]).toMatchObject({ state: 'completed', output: 'x' });
    assembler.clear();
    expect(assembler.getMessages()).toEqual([]);
    expect(assembler.oldestLoadedSeq()).toBeNull();
  });

  it('values envelopes are run snapshots', () => {
    const assembler = new MessageAssembler();
    assembler.beginRun('r1');
    applyEnvelope(assembler, ev('values', { messages: [{ id: 'h', role: 'user', content: 'Hi' }, { id: 'a', type: 'ai', content: 'Yo' }] }), 'r1');
    expect(assembler.getMessages()).toMatchObject([
      { id: 'h', role: 'human', runId: 'r1', parts: [{ type: 'text', text: 'Hi' }] },
      { id: 'a', role: 'ai', parts: [{ type: 'text', text: 'Yo' }] },
    ]);
  });
});
