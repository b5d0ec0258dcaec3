import { describe, expect, it } from 'vitest';
import type { StoredMessage } from './messages';
import { normaliseRole, STOPPED_BEFORE_FINISHED, toolDescription, toUIMessages } from './uiMessages';

describe('toUIMessages', () => {
  const stored: StoredMessage[] = [
    { id: 'h', role: 'HumanMessage', content: 'Fix it', run_id: 'r1', seq: 1, attachment_ids: ['att-1'], metadata: { attachments: [{ id: 'att-1', filename: 'a.txt', mimeType: 'text/plain', kind: 'text', sizeBytes: 4 }, { id: '', filename: 'bad' }] } },
    {
      id: 'a',
      role: 'assistant',
      content: [
        { type: 'artifact', artifact_id: 'art', payload: { k: 1 }, created_at: '2026-01-01T00:00:00Z' },
        { type: 'text', text: 'Looking' },
        { type: 'reasoning', reasoning: 'hmm' },
        { type: 'tool_call', id: 'c1', name: 'read_file', args: '{"path":"x.ts"}' },
      ],
      tool_calls: [
        { id: 'c1', name: 'read_file', args: { path: 'ignored.ts' } },
        { id: 'c2', function: { name: 'task', arguments: '{"subagent_type":"researcher"}' } },
      ],
      usage: { inputTokens: 5, outputTokens: 7 },
      run_id: 'r1',
      seq: 2,
    },
    { id: 't1', role: 'tool', tool_call_id: 'c1', content: [{ type: 'text', text: 'line 1' }, { type: 'text', text: 'line 2' }] },
    { id: 's', role: 'ai', name: 'worker', parent_tool_call_id: 'c2', content: 'Sub text', tool_calls: [{ id: 'c3', name: 'grep', args: { query: 'x' } }] },
    { id: 'e', role: 'ai', kind: 'run_error', content: [{ type: 'error', code: 'boom', retryable: true, billing: { code: '', message: 'x' } }] },
    { id: 'sys', role: 'SystemMessage', content: '' },
  ];

  it('converts roles, parts, tool results, sub-agents and attachments', () => {
    const list = toUIMessages(stored);
    expect(list.map((m) => [m.id, m.role])).toEqual([
      ['h', 'human'],
      ['a', 'ai'],
      ['s', 'ai'],
      ['e', 'ai'],
      ['sys', 'system'],
    ]);
    expect(list[0]).toMatchObject({ runId: 'r1', seq: 1, attachmentIds: ['att-1'], attachments: [{ id: 'att-1' }] });
    expect(list[0]!.attachments).toHaveLength(1);
    expect(list[1]!.parts).toEqual([
      { type: 'text', text: 'Looking' },
      { type: 'reasoning', text: 'hmm' },
      { type: 'tool-invocation', toolCallId: 'c1', toolName: 'read_file', input: { path: 'x.ts' }, state: 'completed', output: 'line 1\nline 2' },
      { type: 'tool-invocation', toolCallId: 'c2', toolName: 'task', input: { subagent_type: 'researcher' }, state: 'completed', output: null },
      { type: 'artifact', id: 'art', payload: { k: 1 }, createdAt: Date.parse('2026-01-01T00:00:00Z') },
    ]);
    expect(list[1]!.metadata).toEqual({ inputTokens: 5, outputTokens: 7 });
    // The first name wins: the sub-agent's own message names it "worker".
    expect(list[2]!.parts).toEqual([
      { type: 'text', text: 'Sub text', subAgentId: 'c2' },
      { type: 'tool-invocation', toolCallId: 'c3', toolName: 'grep', input: { query: 'x' }, state: 'completed', output: null, subAgentId: 'c2', agentName: 'worker' },
    ]);
    expect(list[3]!.parts).toEqual([{ type: 'error', message: 'An error occurred', code: 'boom', retryable: true }]);
    expect(list[4]!.parts).toEqual([]);
  });

  it('a tool call that never got its result shows "Stopped before it finished" only when settled', () => {
    const open = toUIMessages(stored);
    expect(open[1]!.parts[3]).toMatchObject({ toolCallId: 'c2', state: 'completed', output: null });
    const settled = toUIMessages(stored, { settled: true });
    expect(settled[1]!.parts[2]).toMatchObject({ toolCallId: 'c1', state: 'completed' });
    expect(settled[1]!.parts[3]).toEqual({ type: 'tool-invocation', toolCallId: 'c2', toolName: 'task', input: { subagent_type: 'researcher' }, state: 'error', message: STOPPED_BEFORE_FINISHED });
    expect(settled[2]!.parts[1]).toMatchObject({ state: 'error', message: STOPPED_BEFORE_FINISHED });
  });

  it('a task call names its sub-agent when no message does; a tool result completes the latest holder', () => {
    const list = toUIMessages([
      { id: 'p', role: 'ai', tool_calls: [{ id: 't', name: 'task', args: { subagent_type: 'explorer' } }] },
      { id: 'q', role: 'ai', parentToolCallId: 't', content: [{ type: 'tool_call', id: 'g', name: 'ls', input: {} }] },
      { id: 'r', role: 'tool', toolCallId: 't', content: 'done' },
    ]);
    expect(list[1]!.parts[0]).toMatchObject({ subAgentId: 't', agentName: 'explorer' });
    expect(list[0]!.parts[0]).toMatchObject({ state: 'completed', output: 'done' });
  });

  it('a stored failed tool result shows as an error, also once settled', () => {
    const call = { id: 'a', role: 'ai', tool_calls: [{ id: 'c', name: 'run_command', args: { command: 'false' } }] };
    const cases: [StoredMessage, string][] = [
      [{ role: 'tool', tool_call_id: 'c', status: 'error', content: 'exit code 1' }, 'exit code 1'],
      [{ role: 'tool', toolCallId: 'c', is_error: true, content: [{ type: 'text', text: 'denied' }] }, 'denied'],
      [{ role: 'tool', toolCallId: 'c', isError: true, content: '' }, 'Tool error'],
    ];
    for (const [result, message] of cases) {
      for (const settled of [false, true]) {
        const [ai] = toUIMessages([call, result], { settled });
        expect(ai!.parts).toEqual([{ type: 'tool-invocation', toolCallId: 'c', toolName: 'run_command', input: { command: 'false' }, state: 'error', message }]);
      }
    }
    const [ok] = toUIMessages([call, { role: 'tool', tool_call_id: 'c', status: 'success', content: 'fine' }]);
    expect(ok!.parts[0]).toMatchObject({ state: 'completed', output: 'fine' });
  });

  it('normalises roles case-insensitively', () => {
    const roles = ['human', 'User', 'HUMANMESSAGECHUNK', 'ai', 'assistant', 'AIMessageChunk', 'tool', 'ToolMessageChunk', 'system', 'SystemMessage', 'developer', undefined];
    expect(roles.map(normaliseRole)).toEqual(['human', 'human', 'human', 'ai', 'ai', 'ai', 'tool', 'tool', 'system', 'system', 'ai', 'ai']);
  });
});

describe('toolDescription', () => {
  const cases: [string, Record<string, unknown>, string | undefined][] = [
    ['read_file', { file_path: 'a.ts' }, 'Reading a.ts'],
    ['view_file', { path: 'b.ts' }, 'Reading b.ts'],
    ['read_file', {}, undefined],
    ['write_file', { path: 'c' }, 'Writing c'],
    ['create_file', { file_path: 'd' }, 'Writing d'],
    ['edit_file', { path: 'e' }, 'Editing e'],
    ['replace_string_in_file', { file_path: 'f' }, 'Editing f'],
    ['ls', {}, 'Listing .'],
    ['list_dir', { directory: 'src' }, 'Listing src'],
    ['grep_search', { query: 'TODO' }, 'Searching for "TODO"'],
    ['grep', {}, undefined],
    ['file_search', { query: '*.md' }, 'Finding files matching "*.md"'],
    ['bash', { command: 'cd web && export X=1; /usr/bin/npm test' }, 'Running npm'],
    ['run_command', { command: 'set -e\ncd x\n' }, 'Running command'],
    ['execute', {}, 'Running command'],
    ['execute_command', { command: 'git status' }, 'Running git'],
    ['web_search', { query: 'event stream format' }, 'Searching the web for "event stream format"'],
    ['task', { agent_type: 'critic' }, 'Running critic agent'],
    ['task', {}, 'Running agent'],
    ['glob', { query: '**/*.ts' }, 'Finding files matching "**/*.ts"'],
    ['glob', {}, 'Finding files'],
    ['multi_replace_string_in_file', { filePath: 'g' }, 'Editing g'],
    ['multi_replace_string_in_file', {}, 'Editing files'],
    ['write_todos', {}, 'Updating plan'],
    ['researcher', { topic: 'parsers' }, 'Researching "parsers"'],
    ['researcher', {}, 'Researching'],
    ['create_pull_request', {}, 'Creating pull request'],
    ['git_remote', {}, 'Configuring git remote'],
    ['check_async_task', {}, 'Managing background task'],
    ['list_async_tasks', {}, 'Managing background task'],
    ['unknown_tool', { path: 'x' }, undefined],
    ['constructor', {}, undefined],
  ];
  it.each(cases)('%s %j', (name, input, expected) => {
    expect(toolDescription(name, input)).toBe(expected);
  });
});
