import { describe, expect, it } from 'vitest';
import { RunEventDeriver, todoItems, type RunEvent } from './deriver';
import type { RunEventEnvelope } from './messages';
import { cloudRuns } from './testing/fixtures';

let seq = 0;
const ev = (method: string, data: Record<string, unknown>, namespace: string[] = []): RunEventEnvelope =>
  ({ type: 'event', seq: (seq += 1), method, params: { namespace, data, timestamp: 0 } }) as RunEventEnvelope;

function derive(envelopes: RunEventEnvelope[]) {
  const deriver = new RunEventDeriver('run-1', 'th-1');
  const events: RunEvent[] = [];
  const terminals: number[] = [];
  for (const envelope of envelopes) {
    const result = deriver.push(envelope);
    events.push(...result.events);
    if (result.terminal) terminals.push(envelope.seq);
  }
  return { deriver, events, terminals, types: events.map((e) => e.type) };
}

describe('RunEventDeriver over recorded runs', () => {
  it.each(Object.values(cloudRuns).map((run) => [run.name, run] as const))('%s', (_name, run) => {
    const { deriver, events, terminals } = derive(run.envelopes);
    if (run.finalText !== undefined) expect(deriver.state.finalText).toBe(run.finalText);
    if (run.usage) expect(deriver.state.usage).toEqual(run.usage);
    if (run.error) expect(deriver.state.error).toMatchObject(run.error);
    expect(terminals.at(-1)).toBe(run.envelopes.at(-1)!.seq);
    if (run.interruptedAfterSeq !== undefined) expect(terminals).toContain(run.interruptedAfterSeq);
    for (const event of events) expect(event).toMatchObject({ runId: 'run-1', threadId: 'th-1' });
  });

  it('a sub-agent run gives sub-agent events and keeps the root answer as the final text', () => {
    const { events, deriver } = derive(cloudRuns.subagent!.envelopes);
    expect(events.filter((e) => e.type === 'subagent').map((e) => (e as { status: string }).status)).toEqual(['started', 'completed']);
    expect(deriver.state.status).toBe('completed');
  });

  it('a failed run carries the checked billing notice', () => {
    const { deriver, events } = derive(cloudRuns.failed!.envelopes);
    expect(deriver.state.error?.billing).toMatchObject({ code: 'credits_exhausted', scope: 'org' });
    expect(events.filter((e) => e.type === 'error').map((e) => (e as { message: string }).message)).toEqual([
      'The model stopped answering',
      'Your credits ran out',
    ]);
  });
});

describe('RunEventDeriver rules', () => {
  it('envelopes replayed with an old seq change nothing', () => {
    seq = 0;
    const deriver = new RunEventDeriver('r', 't');
    const first = ev('lifecycle', { event: 'running' });
    deriver.push(first);
    const before = JSON.stringify(deriver.state);
    expect(deriver.push(first)).toEqual({ events: [], terminal: false });
    expect(deriver.push({ ...ev('lifecycle', { event: 'completed' }), seq: 0 })).toEqual({ events: [], terminal: false });
    expect(JSON.stringify(deriver.state)).toBe(before);
  });

  it('status events only on change; progress while queued or running; running clears it', () => {
    seq = 0;
    const { types, deriver, events } = derive([
      ev('custom', { event: 'run.progress', payload: { label: 'Waiting for a machine', phase: 'queued' } }),
      ev('custom', { event: 'run.progress', payload: { label: 'Cloning' } }),
      ev('lifecycle', { event: 'started' }),
      ev('lifecycle', { event: 'running' }),
      ev('custom', { event: 'run.progress', payload: { label: 'Testing' } }),
      ev('lifecycle', { event: 'completed' }),
      ev('custom', { event: 'run.progress', payload: { label: 'Late' } }),
    ]);
    expect(types).toEqual(['status', 'status', 'status', 'status']);
    expect(events.map((e) => (e as { status?: string; label?: string }).label ?? e.type)).toEqual(['Waiting for a machine', 'Cloning', 'Testing', 'status']);
    expect(deriver.state.status).toBe('completed');
    expect(deriver.state.progress).toEqual({ phase: 'running', label: 'Late' });
  });

  it('messages: deltas, the whole text, usage summed; human messages give no answer', () => {
    seq = 0;
    const { events, deriver } = derive([
      ev('messages', { event: 'message-start', id: 'h', role: 'human' }),
      ev('messages', { event: 'content-block-delta', delta: { type: 'text-delta', text: 'question' } }),
      ev('messages', { event: 'message-finish', id: 'h' }),
      ev('messages', { event: 'message-start', id: 'a', role: 'ai' }),
      ev('messages', { event: 'content-block-delta', delta: { type: 'reasoning-delta', reasoning: 'hm' } }),
      ev('messages', { event: 'content-block-delta', delta: { type: 'text-delta', text: 'An' } }),
      ev('messages', { event: 'content-block-delta', delta: { type: 'text-delta', text: 'swer' } }),
      ev('messages', { event: 'message-finish', id: 'a', usage: { inputTokens: 3, outputTokens: 2, cacheReadTokens: 1, bogus: 7 } }),
      ev('messages', { event: 'message-start', id: 's', role: 'ai' }, ['tools:c']),
      ev('messages', { event: 'content-block-delta', delta: { type: 'text-delta', text: 'sub' } }, ['tools:c']),
      ev('messages', { event: 'message-finish', id: 's', usage: { inputTokens: 1 } }, ['tools:c']),
      ev('messages', { event: 'error' }),
    ]);
    expect(events.map((e) => [e.type, (e as { text?: string }).text ?? (e as { message?: string }).message ?? ''])).toEqual([
      ['thinking_delta', 'hm'],
      ['assistant_delta', 'An'],
      ['assistant_delta', 'swer'],
      ['assistant', 'Answer'],
      ['usage', ''],
      ['assistant_delta', 'sub'],
      ['assistant', 'sub'],
      ['usage', ''],
      ['error', 'Model error'],
    ]);
    expect(deriver.state.finalText).toBe('Answer');
    expect(deriver.state.usage).toEqual({ inputTokens: 4, outputTokens: 2, cacheReadTokens: 1 });
  });

  it('tools, to-dos, requests, errors and custom events', () => {
    seq = 0;
    const { events, deriver } = derive([
      ev('tools', { event: 'tool-started', toolCallId: 'c1', toolName: 'write_todos', input: { todos: [{ content: 'Read', status: 'completed' }, { id: 'x', title: 'Write', status: 'in_progress' }, { status: 'odd' }] } }),
      ev('tools', { event: 'tool-started', toolCallId: 'c1', toolName: 'write_todos' }),
      ev('tools', { event: 'tool-output-delta', toolCallId: 'c1', delta: 'o' }),
      ev('tools', { event: 'tool-error', toolCallId: 'c1' }),
      ev('input', { event: 'input.requested', interruptId: 'i1', payload: { toolName: 'bash' } }),
      ev('input', { event: 'input.resolved', interruptId: 'i1', decision: 'reject' }),
      ev('errors', { event: 'run.error', message: '', retryable: 'yes', billing: { code: 'x' } }),
      ev('custom', { event: 'pr.created', payload: { url: 'https://git.test/pr/1' } }),
      ev('custom', { event: 'pr.failed', payload: { reason: 'conflict' } }),
      ev('custom', { event: 'command.failed', payload: { command: 'x' } }),
      ev('custom:artifact', { payload: { id: 'a1' } }),
      ev('custom', { event: 'git_diff.stats_updated', payload: { filesChanged: 1 } }),
      ev('custom', { event: 'mcp.server_failed', payload: { server: 'gh', message: 'down' } }),
      ev('custom', { event: 'pr.metadata_required', payload: { fields: ['title'] } }),
      ev('updates', { todos: [{ content: 'Only', status: 'done' }] }),
    ]);
    expect(events.map((e) => e.type)).toEqual([
      'tool_call',
      'todos',
      'tool_output_delta',
      'tool_call',
      'request',
      'request_resolved',
      'error',
      'pr',
      'pr',
      'command',
      'artifact',
      'git_diff',
      'mcp_server_failed',
      'pr_metadata_required',
      'todos',
    ]);
    expect(events[1]).toMatchObject({ todos: [{ id: '0', title: 'Read', status: 'completed', content: 'Read' }, { id: 'x', title: 'Write', status: 'in_progress' }, { id: '2', title: '', status: 'pending' }] });
    expect(events[3]).toMatchObject({ status: 'error', name: 'write_todos', error: 'Tool failed' });
    expect(events[5]).toMatchObject({ interruptId: 'i1', decision: 'rejected' });
    expect(events[6]).toEqual(expect.objectContaining({ category: 'internal', message: 'Run failed', retryable: false }));
    expect(events[6]).not.toHaveProperty('billing');
    expect(events[7]).toMatchObject({ result: { ok: true, url: 'https://git.test/pr/1' } });
    expect(events[8]).toMatchObject({ result: { ok: false } });
    expect(deriver.state).toMatchObject({ interrupt: null, prs: [{ url: 'https://git.test/pr/1' }], todos: [{ title: 'Only', status: 'done' }] });
  });

  it('to-do items take their id, title and status', () => {
    expect(todoItems('x')).toEqual([]);
    expect(todoItems([{ id: 7, title: 5, content: 'c' }])).toEqual([{ id: '0', title: 'c', status: 'pending', content: 'c' }]);
  });
});
