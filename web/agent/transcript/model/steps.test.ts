import { describe, expect, it } from 'vitest';
import type { ToolInvocationPart, UIMessagePart } from '../../../client/messages';
import { groupTranscriptParts, groupTitle, subAgentChainTitle, workChainOf, type WorkGroup } from './grouping';
import { workSummary } from './summary';
import { displayPath, shortenText } from './text';
import { editLineCounts, toolIcon, toolStep, toolStepLabels, type LabelState } from './toolSteps';

type State = ToolInvocationPart['state'];

function call(toolName: string, input: Record<string, unknown> = {}, state: State = 'completed', extra: Record<string, unknown> = {}): ToolInvocationPart {
  const base = { type: 'tool-invocation' as const, toolCallId: `${toolName}-${String(Math.random()).slice(2, 8)}`, toolName, input, ...extra };
  switch (state) {
    case 'partial':
      return { ...base, state, partialArgs: '' };
    case 'running':
      return { ...base, state };
    case 'completed':
      return { ...base, state, output: (extra.output as unknown) ?? 'ok' };
    case 'error':
      return { ...base, state, message: (extra.message as string | undefined) ?? 'failed' };
  }
}

describe('toolStepLabels', () => {
  const rows: [string, string, string, string][] = [
    // tool, failed, running, done
    ['read_file', 'Failed to read file', 'Reading file', 'Read file'],
    ['view', 'Failed to read file', 'Reading file', 'Read file'],
    ['create_file', 'Failed to create file', 'Creating file', 'Created file'],
    ['write_file', 'Failed to create file', 'Creating file', 'Created file'],
    ['edit_file', 'Failed to update file', 'Updating file', 'Updated file'],
    ['apply_patch', 'Failed to update file', 'Updating file', 'Updated file'],
    ['str_replace_based_edit_tool', 'Failed to update file', 'Updating file', 'Updated file'],
    ['ls', 'Failed to list files', 'Listing files', 'Listed files'],
    ['list_dir', 'Failed to list files', 'Listing files', 'Listed files'],
    ['grep', 'Search failed', 'Searching code', 'Searched code'],
    ['file_search', 'Search failed', 'Searching code', 'Searched code'],
    ['run_command', 'Command failed', 'Running command', 'Ran command'],
    ['run_in_terminal', 'Command failed', 'Running command', 'Ran command'],
    ['execute', 'Command failed', 'Running command', 'Ran command'],
    ['pytest_runner', 'Tests failed', 'Running tests', 'Ran tests'],
    ['git_remote', 'Source control failed', 'Updating source control', 'Updated source control'],
    ['create_pull_request', 'Failed to create file', 'Creating file', 'Created file'],
    ['open_pull_request', 'Source control failed', 'Updating source control', 'Updated source control'],
    ['web_fetch', 'Tool failed', 'Using tool', 'Used tool'],
    ['bash', 'Tool failed', 'Using tool', 'Used tool'],
    ['task', 'Sub-agent execution interrupted', 'Delegating', 'Delegated'],
  ];
  it.each(rows)('%s', (toolName, failed, running, done) => {
    const states: [LabelState, string][] = [
      ['failed', failed],
      ['running', running],
      ['done', done],
    ];
    for (const [state, label] of states) expect(toolStepLabels({ toolName }, state).label).toBe(label);
  });

  it.each([
    ['a description replaces the label', { toolName: 'grep', description: 'Looking for callers' }, 'Looking for callers'],
    ['not when it holds the path', { toolName: 'read_file', input: { path: 'a.ts' }, description: 'Reading a.ts' }, 'Read file'],
    ['not when it is the tool name in words', { toolName: 'web_fetch', description: 'Web Fetch' }, 'Used tool'],
    ['a task with its shortened description', { toolName: 'task', input: { description: 'Review `src/app.ts` for bugs. Then report.' } }, 'Delegated: Review src/app.ts for bugs'],
  ])('%s', (_name, tool, label) => {
    expect(toolStepLabels(tool, 'running').label).toBe(label.replace(/^Delegated/, 'Delegating').replace(/^Read file$/, 'Reading file').replace(/^Used tool$/, 'Using tool'));
  });

  it('once done or failed, the state’s own words replace the description', () => {
    expect(toolStepLabels({ toolName: 'run_command', description: 'Running npm' }, 'done').label).toBe('Ran command');
    expect(toolStepLabels({ toolName: 'run_command', description: 'Running npm' }, 'failed').label).toBe('Command failed');
  });
});

describe('steps', () => {
  it.each([
    ['the service’s rejection', call('write_file', { path: 'a' }, 'completed', { output: 'User rejected the tool call for write_file' })],
    ['the local runtime’s rejection', call('write_file', { path: 'a' }, 'error', { message: 'The user declined this tool call: Not now' })],
  ])('%s reads "Rejected" and is cancelled', (_name, part) => {
    expect(toolStep(part)).toMatchObject({ label: 'Rejected', status: 'cancelled' });
  });

  it.each([
    ['a command stored without its result', call('run_command', { command: 'make' }, 'error', { message: 'Stopped before it finished' }), 'Stopped before it finished'],
    ['a command the local runtime cut short', call('run_command', { command: 'make' }, 'error', { message: 'building\n[cancelled]' }), 'Stopped before it finished'],
    ['a tool call of the local runtime cut short', call('mcp__docs__search', {}, 'error', { message: '[cancelled]' }), 'Stopped before it finished'],
    ['a write', call('write_file', { path: 'a.ts' }, 'error', { message: 'Stopped before it finished' }), 'Stopped before it finished'],
    ['a sub-agent', call('task', { description: 'Study the parser' }, 'error', { message: 'Stopped before it finished' }), 'Stopped before it finished: Study the parser'],
  ])('%s reads as stopped, neither done nor failed', (_name, part, label) => {
    expect(toolStep(part)).toMatchObject({ status: 'cancelled', label });
  });

  it('a failure that only mentions a cancel is a failure', () => {
    expect(toolStep(call('run_command', { command: 'x' }, 'error', { message: '[cancelled] by the server\n[exit code 1]' }))).toMatchObject({ status: 'failed', label: 'Command failed' });
  });

  it('commands keep their output, searches show their query, paths are shortened', () => {
    expect(toolStep(call('run_command', { command: 'ls' }, 'running', { streamingOutput: 'a\n' }))).toMatchObject({ status: 'running', detail: 'ls', command: 'ls', output: 'a\n' });
    expect(toolStep(call('grep', { query: 'TODO' }))).toMatchObject({ detail: '“TODO”' });
    expect(toolStep(call('read_file', { file_path: '/home/me/proj/src/lib/x.ts' }))).toMatchObject({ filename: 'src/lib/x.ts', fullPath: '/home/me/proj/src/lib/x.ts' });
  });

  it.each([
    ['from the output', call('edit_file', {}, 'completed', { output: { linesAdded: 4, lines_removed: 2 } }), 4, 2],
    ['from the output’s stats in a JSON text', call('edit_file', {}, 'completed', { output: '{"stats":{"additions":7,"deletions":1}}' }), 7, 1],
    ['from a patch', call('apply_patch', { patch: '--- a\n+++ b\n+x\n+y\n-z\n' }), 2, 1],
    ['from old and new text', call('edit_file', { old_string: 'a\nb\nc\n', new_string: 'a\nB\nc\nd\n' }), 2, 1],
  ])('edit line counts %s', (_name, part, added, removed) => {
    expect(editLineCounts(part)).toEqual({ added, removed });
  });

  it.each([
    ['review_comment', 'comment-discussion'],
    ['semantic_search', 'search'],
    ['get_changes', 'search'],
    ['read_file', 'file-code'],
    ['get_problems', 'file-code'],
    ['write_file', 'edit'],
    ['run_in_terminal', 'terminal'],
    ['open_browser', 'globe'],
    ['run_tests', 'beaker'],
    ['git_remote', 'source-control'],
    ['bash', 'wrench'],
  ])('icon of %s', (name, icon) => {
    expect(toolIcon(name)).toBe(icon);
  });

  it.each([
    ['file:///home/me/proj/src/app.ts', 'src/app.ts'],
    ['C:\\Users\\me\\proj\\Lib\\util.cs', 'Lib/util.cs'],
    ['/etc/nginx/nginx.conf', 'nginx/nginx.conf'],
    ['docs/guide/', 'docs/guide'],
    ['relative/path.ts', 'relative/path.ts'],
  ])('display path of %s', (path, shown) => {
    expect(displayPath(path)).toBe(shown);
  });

  it.each([
    ['Look at `/home/me/proj/src/a.ts`   now. Then more.', 'Look at src/a.ts now'],
    ['Is it done? Yes.', 'Is it done?'],
    ['x'.repeat(81), `${'x'.repeat(79)}…`],
    ['x'.repeat(80), 'x'.repeat(80)],
  ])('shortened %j', (text, short) => {
    expect(shortenText(text)).toBe(short);
  });
});

describe('work summary', () => {
  it.each([
    ['no calls', [], 'Finished'],
    ['more than ten', Array.from({ length: 11 }, () => call('read_file', { path: 'a.ts' })), 'Finished 11 steps'],
    ['writes and a read of a written file', [call('write_file', { path: 'a.ts' }), call('write_file', { path: 'b.ts' }), call('read_file', { path: 'a.ts' })], 'Created a.ts and b.ts'],
    ['an edit and reads', [call('edit_file', { path: 'src/x.ts' }), call('read_file', { file_path: 'y.ts' })], 'Updated x.ts and read y.ts'],
    ['four files', ['a', 'b', 'c', 'd'].map((n) => call('read_file', { path: `${n}.ts` })), 'Read 4 files'],
    ['three files', ['a', 'b', 'c'].map((n) => call('view_file', { path: `${n}.ts` })), 'Read a.ts, b.ts and c.ts'],
    ['a search with a query', [call('grep', { pattern: 'foo' }), call('glob', { pattern: '*.md' })], 'Searched for foo'],
    ['a search without', [call('semantic_search', {})], 'Searched codebase'],
    ['commands', [call('bash', { command: 'a' }), call('run_command', { command: 'b' })], 'Ran 2 commands'],
    ['a pull request', [call('create_pull_request', {}), call('git_remote', {})], 'Created a pull request'],
    ['git', [call('git_remote', {})], 'Configured git'],
    ['the plan', [call('write_todos', { todos: [] })], 'Updated plan'],
    ['agents', [call('task', {}), call('researcher', {})], 'Delegated to 2 agents'],
    ['more than two phrases', [call('write_file', { path: 'a' }), call('run_command', {}), call('task', {})], 'Created a and more'],
    ['tests only', [call('run_tests', {})], 'Finished 1 step'],
    ['a rejected write names nothing', [call('write_file', { path: 'a' }, 'completed', { output: 'User rejected the tool call for write_file' })], 'Finished 1 step'],
    ['a stopped command did not run', [call('run_command', { command: 'make' }, 'error', { message: 'Stopped before it finished' })], 'Stopped before it finished'],
    ['a read, then a stopped command', [call('read_file', { path: 'a.ts' }), call('bash', { command: 'make' }, 'error', { message: 'out\n[cancelled]' })], 'Read a.ts'],
  ])('%s', (_name, calls, title) => {
    expect(workSummary(calls)).toBe(title);
  });
});

describe('grouping', () => {
  const text = (t: string, subAgentId?: string): UIMessagePart => ({ type: 'text', text: t, ...(subAgentId ? { subAgentId } : {}) });
  const reasoning = (t: string): UIMessagePart => ({ type: 'reasoning', text: t });
  const shape = (parts: UIMessagePart[], live: boolean) =>
    groupTranscriptParts(parts, live).map((g) => (g.type === 'part' ? g.part.type : `${g.type}:${g.title}`));

  it('reasoning while a tool runs stays in the chain; after it finished it starts a thinking block', () => {
    const running = call('read_file', { path: 'a.ts' }, 'running');
    expect(shape([running, reasoning('hmm')], true)).toEqual(['work:Reading file · a.ts']);
    const done = call('read_file', { path: 'a.ts' });
    expect(shape([done, reasoning('hmm')], true)).toEqual(['work:Read a.ts', 'thinking:Thinking…']);
    expect(shape([done, reasoning('hmm')], false)).toEqual(['work:Read a.ts', 'thinking:Thought process']);
  });

  it('reasoning before tools becomes part of the work; consecutive reasoning merges', () => {
    const groups = groupTranscriptParts([reasoning('a'), reasoning('b'), text('note')], false);
    expect(groups[0]).toMatchObject({ type: 'thinking', items: ['a\n\nb'] });
    const work = groupTranscriptParts([reasoning('plan'), call('ls')], false);
    expect(work).toHaveLength(1);
    expect((work[0] as WorkGroup).parts.map((p) => p.type)).toEqual(['reasoning', 'tool-invocation']);
  });

  it('sub-agent parts are gathered per sub-agent, each its own group', () => {
    const parts = [
      call('task', { description: 'Check A' }, 'completed', { toolCallId: 'tA' }),
      text('A1', 'tools:tA'),
      call('grep', {}, 'completed', { subAgentId: 'tools:tB', agentName: 'finder' }),
      call('ls', {}, 'completed', { subAgentId: 'tools:tA', agentName: 'checker' }),
      text('A done', 'tools:tA'),
    ];
    const groups = groupTranscriptParts(parts as UIMessagePart[], false);
    expect(groups.map((g) => (g.type === 'sub-agent' ? [g.type, g.name, g.result ?? '', g.task ?? ''] : [g.type]))).toEqual([
      ['work'],
      ['sub-agent', 'checker', 'A done', 'Check A'],
      ['sub-agent', 'finder', '', ''],
    ]);
  });

  it.each([
    ['one running call with a description, paused', { parts: [call('run_command', {}, 'running', { description: 'Running tests' })], interrupt: { state: 'pending' } }, false, false, 'Paused — Running tests', true],
    ['an interrupt pending', { parts: [call('ls'), call('grep', {}, 'running')], interrupt: { state: 'pending' } }, false, false, 'Paused (2 steps)', true],
    ['the last group of a live response', { parts: [call('read_file', { path: 'x.ts' }, 'running')] }, false, true, 'Reading file · x.ts', true],
    ['a live sub-agent', { parts: [call('grep', { query: 'q' }, 'running')], name: 'finder' }, true, true, 'finder · Searching code · “q”', true],
    ['live, no calls, long text', { parts: [text('y'.repeat(120))] }, false, true, `${'y'.repeat(99)}…`, true],
    ['running but not live', { parts: [call('ls', {}, 'running')] }, false, false, 'Finished 1 step', false],
    ['a running sub-agent not live', { parts: [call('ls', {}, 'running'), call('ls')] }, true, false, '2 steps', false],
    ['a finished sub-agent', { parts: [call('ls')] }, true, false, '1 step', false],
    ['a finished work group', { parts: [call('read_file', { path: 'a.md' })] }, false, false, 'Read a.md', false],
  ])('group title: %s', (_name, group, isSub, live, title, active) => {
    expect(groupTitle(group as never, isSub, live)).toEqual({ title, active });
  });

  it.each([
    [{ id: 's', name: 'reviewer', task: 'Check the API. Carefully.' }, 'reviewer: Check the API'],
    [{ id: 's', name: 'general-purpose', task: 'Check the API' }, 'Check the API'],
    [{ id: 's', name: 'reviewer' }, 'reviewer'],
    [{ id: 's', name: 's' }, 'Sub-agent'],
  ])('sub-agent chain title %#', (group, title) => {
    expect(subAgentChainTitle(group)).toBe(title);
  });

  it('a chain counts its steps and lines, leaves the to-do tool out, and fails when a step failed', () => {
    const group: WorkGroup = {
      type: 'work',
      parts: [call('write_todos', { todos: [{ content: 'x' }] }), call('edit_file', { old_string: 'a', new_string: 'b\nc' }), call('read_file', { path: 'q' }, 'error')],
      title: 't',
      active: false,
    };
    const chain = workChainOf(group)!;
    expect(chain.items.map((i) => (i.kind === 'tool' ? i.tool.toolId : i.kind))).toEqual(['edit_file', 'read_file']);
    expect(chain).toMatchObject({ state: 'failed', outcome: { totalSteps: 2, completedSteps: 2, linesAdded: 2, linesRemoved: 1 } });
    expect(workChainOf({ type: 'work', parts: [call('write_todos', {})], title: 't', active: false })).toBeUndefined();
  });
});
