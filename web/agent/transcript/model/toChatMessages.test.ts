import { describe, expect, it, vi } from 'vitest';
import { applyEnvelope, MessageAssembler } from '../../../client/assembler';
import type { BackgroundTaskRecord, UIMessage, UIMessagePart } from '../../../client/messages';
import { toUIMessages } from '../../../client/uiMessages';
import { cloudRuns } from '../../../client/testing/fixtures';
import type { ChatMessage, ChatResponse, ContentPart, WorkChainPart } from '../../chat-kit/types';
import { liveTranscript, recordedRun, storedTranscript } from '../fixtures/runs';
import backgroundFixture from '../fixtures/cloud-background.json';
import { createTranscriptModel, hasBackgroundStart, splitAutomation, type TranscriptInput } from './toChatMessages';

const convert = (input: Partial<TranscriptInput> & { messages: readonly UIMessage[] }) =>
  createTranscriptModel()({ isStreaming: false, ...input });

const responses = (messages: ChatMessage[]) => messages.filter((m): m is ChatResponse => m.role === 'assistant');
const chains = (response: ChatResponse) => response.content.filter((p): p is WorkChainPart => p.kind === 'work-chain');
const kinds = (response: ChatResponse) => response.content.map((p) => p.kind);
const labels = (response: ChatResponse) =>
  chains(response).flatMap((c) => c.items.flatMap((i) => (i.kind === 'tool' ? [`${i.tool.label} · ${i.tool.filename ?? i.tool.detail ?? ''}`] : [])));
const markdown = (response: ChatResponse) => response.content.flatMap((p) => (p.kind === 'markdown' ? [p.content] : []));
const todos = (response: ChatResponse) => response.content.flatMap((p) => (p.kind === 'todo-list' ? p.items.map((i) => `${i.status}: ${i.title}`) : []));

describe('recorded runs of the local runtime, as a reopened thread shows them', () => {
  const cases: { run: string; requests: number; state: string[]; titles: string[][]; steps: string[]; answer: string; todos?: string[]; error?: string }[] = [
    {
      run: 'read-and-answer',
      requests: 1,
      state: ['complete'],
      titles: [['Read app.ts and searched codebase']],
      steps: ['Listed files · ', 'Read file · src/app.ts'],
      answer: 'The project has **one module**',
    },
    {
      run: 'edit-approved',
      requests: 1,
      state: ['complete'],
      titles: [['Updated app.ts and ran a command']],
      steps: ['Read file · src/app.ts', 'Updated file · src/app.ts', 'Ran command · grep -n answer src/app.ts'],
      answer: 'Changed `answer` to 42',
    },
    {
      run: 'edit-rejected',
      requests: 1,
      state: ['complete'],
      titles: [['Finished 1 step']],
      steps: ['Rejected · notes/todo.md'],
      answer: 'The write was declined',
    },
    {
      run: 'plan-and-search',
      requests: 1,
      state: ['complete'],
      titles: [['Searched for answer and more']],
      steps: ['Searched code · “answer”', 'Searched code · “**/*.ts”', 'Ran command · seq 1 12 && echo done'],
      answer: 'The answer lives in src/app.ts',
      todos: ['completed: Find where the answer is defined', 'not-started: Check the tests', 'not-started: Report back'],
    },
    {
      run: 'failures',
      requests: 1,
      state: ['failed'],
      titles: [['Read missing.txt']],
      // The read's stored result is an error: it shows as the failed step it was.
      steps: ['Failed to read file · missing.txt'],
      answer: '',
      error: 'The model gateway answered: scripted gateway failure',
    },
    { run: 'two-turns', requests: 2, state: ['complete', 'complete'], titles: [[], ['Ran a command']], steps: ['Ran command · ls -la && cat README.md'], answer: 'The folder holds README.md' },
    {
      // A command stopped while it waited for approval (stored without a result), then one stopped
      // while it ran (its result closed by the runtime's cancel mark): neither ran, neither failed.
      run: 'stopped',
      requests: 2,
      state: ['complete', 'complete'],
      titles: [['Stopped before it finished'], ['Stopped before it finished']],
      steps: ['Stopped before it finished · sleep 30'],
      answer: '',
    },
  ];

  it.each(cases)('$run', (c) => {
    const out = convert({ messages: storedTranscript(c.run) });
    expect(out.filter((m) => m.role === 'user')).toHaveLength(c.requests);
    const rs = responses(out);
    expect(rs.map((r) => r.state)).toEqual(c.state);
    expect(rs.map((r) => chains(r).map((chain) => chain.title))).toEqual(c.titles);
    const last = rs[rs.length - 1]!;
    expect(labels(last)).toEqual(c.steps);
    if (c.answer) expect(markdown(last).at(-1)).toContain(c.answer);
    else expect(markdown(last)).toEqual([]);
    expect(todos(last)).toEqual(c.todos ?? []);
    expect(last.error?.message).toBe(c.error);
    // Every response points at the request before it.
    for (const r of rs) expect(out[out.indexOf(r) - 1]?.id).toBe(r.requestId);
  });

  it('the edit counts the lines it changed', () => {
    const [response] = responses(convert({ messages: storedTranscript('edit-approved') }));
    const chain = chains(response!)[0]!;
    expect(chain.outcome).toMatchObject({ completedSteps: 3, totalSteps: 3, linesAdded: 3, linesRemoved: 1 });
  });

  it('a failed run keeps its run id for retries and says whether it may be retried', () => {
    const [response] = responses(convert({ messages: storedTranscript('failures') }));
    expect(response!.error).toMatchObject({ retryable: true, runId: recordedRun('failures').runs[0]!.runId });
  });
});

describe('recorded runs followed live', () => {
  it('approvals show in the chain as resolved, and the rejected write as "Rejected"', () => {
    const [response] = responses(convert({ messages: liveTranscript('edit-rejected').messages }));
    const items = chains(response!)[0]!.items;
    expect(items.map((i) => i.kind)).toEqual(['tool', 'interrupt']);
    expect(items[0]).toMatchObject({ tool: { label: 'Rejected', status: 'cancelled', filename: 'notes/todo.md' } });
    expect(items[1]).toMatchObject({ resolved: true, confirmations: [{ title: 'Approve: write_file', toolCallId: 'call-1-1' }] });
  });

  /** The steps of every chain, as "{label} · {target} ({status})". */
  const stepsOf = (out: ChatMessage[]) =>
    responses(out).flatMap((r) => chains(r).flatMap((c) => c.items.flatMap((i) => (i.kind === 'tool' ? [`${i.tool.label} · ${i.tool.command ?? ''} (${i.tool.status})`] : []))));

  it('Stop while a command waits for approval and while one runs: both read as stopped once the run has ended', () => {
    const { assembler } = liveTranscript('stopped');
    // The page resolves the approval a Stop ends as rejected, with the reason "Stopped".
    const requested = recordedRun('stopped').runs[0]!.events.find((e) => e.method === 'input')!;
    assembler.resolveInterrupt((requested.params.data as { interruptId: string }).interruptId, 'rejected', 'Stopped');
    const out = convert({ messages: assembler.getMessages(), isStreaming: false });
    expect(stepsOf(out)).toEqual(['Stopped before it finished · echo never run (cancelled)', 'Stopped before it finished · sleep 30 (cancelled)']);
    expect(responses(out).flatMap((r) => chains(r).map((c) => [c.title, c.state]))).toEqual([
      ['Stopped before it finished', 'completed'],
      ['Stopped before it finished', 'completed'],
    ]);
    expect(responses(out).map((r) => r.state)).toEqual(['complete', 'complete']);
  });

  it('a call that has not finished is stopped only once its run no longer streams, and never while an approval waits', () => {
    const run = recordedRun('stopped').runs[1]!;
    const started = run.events.findIndex((e) => e.method === 'tools');
    const { messages } = liveTranscript('stopped', started + 1);
    expect(stepsOf(convert({ messages, isStreaming: true })).at(-1)).toBe('Running sleep · sleep 30 (running)');
    expect(stepsOf(convert({ messages, isStreaming: false })).at(-1)).toBe('Stopped before it finished · sleep 30 (cancelled)');
    // The first run, paused at its approval: a view that is told nothing streams still shows it waiting.
    const paused = liveTranscript('stopped', 0).messages;
    const first = responses(convert({ messages: paused, isStreaming: false }))[0]!;
    expect(chains(first)[0]).toMatchObject({ state: 'waiting', title: 'Paused (1 step)' });
    expect(stepsOf([first])).toEqual(['Running command · echo never run (running)']);
  });

  /** Finished background work reported while a run goes on, as the session appends it. */
  const notice: UIMessage = {
    id: 'notice-1',
    role: 'human',
    parts: [],
    createdAt: 1,
    metadata: { notice: true, background: { automatic: true, notices: [{ taskId: 'task-1', kind: 'command', title: 'npm test', status: 'completed' }] } },
  };

  it('a background notice after the live turn leaves it live: its call still runs, and no second progress line comes', () => {
    const run = recordedRun('stopped').runs[1]!;
    const started = run.events.findIndex((e) => e.method === 'tools');
    const { messages } = liveTranscript('stopped', started + 1);
    const out = convert({ messages: [...messages, notice], isStreaming: true });
    expect(stepsOf(out).at(-1)).toBe('Running sleep · sleep 30 (running)');
    expect(responses(out).at(-1)?.state).toBe('streaming');
    expect(out.at(-1)).toMatchObject({ role: 'user', id: 'notice-1', background: { automatic: true } });
    expect(out.flatMap((m) => (m.role === 'assistant' ? m.content : [])).filter((p) => p.kind === 'progress')).toEqual([]);
    // Once the run has ended, the call that never finished reads as stopped, notice or not.
    expect(stepsOf(convert({ messages: [...messages, notice], isStreaming: false })).at(-1)).toBe('Stopped before it finished · sleep 30 (cancelled)');
  });

  it.each([
    { label: undefined, line: 'Getting ready' },
    { label: 'Cloning repository', line: 'Cloning repository' },
  ])('a background notice before the live turn’s first reply: the progress line "$line" sits under the request, above the notice', ({ label, line }) => {
    const { messages } = liveTranscript('plan-and-search', 6);
    const request = messages.at(-1)!;
    expect(request.role).toBe('human');
    const out = convert({ messages: [...messages, notice], isStreaming: true, progressLabel: label });
    expect(out.slice(-3).map((m) => [m.role, m.id])).toEqual([
      ['user', request.id],
      ['assistant', `progress-${line}`],
      ['user', notice.id],
    ]);
    expect(out.at(-2)).toMatchObject({ requestId: request.id, state: 'streaming', content: [{ kind: 'progress', message: line }] });
    // A second notice changes nothing above it.
    const twice = convert({ messages: [...messages, notice, { ...notice, id: 'notice-2' }], isStreaming: true, progressLabel: label });
    expect(twice.slice(-4).map((m) => m.id)).toEqual([request.id, `progress-${line}`, notice.id, 'notice-2']);
  });

  it('a pending approval holds the chain waiting with Allow and Deny', () => {
    const run = recordedRun('edit-approved').runs[0]!;
    const requested = run.events.findIndex((e) => e.method === 'input' && (e.params.data as { event?: string }).event === 'input.requested');
    const { messages } = liveTranscript('edit-approved', requested + 1);
    const last = responses(convert({ messages, isStreaming: true })).at(-1)!;
    const chain = chains(last).at(-1)!;
    expect(chain.state).toBe('waiting');
    expect(chain.title).toBe('Paused (2 steps)');
    const interrupt = chain.items.find((i) => i.kind === 'interrupt');
    expect(interrupt).toMatchObject({ resolved: false, confirmations: [{ toolId: 'edit_file', actions: [{ id: 'allow', label: 'Allow', primary: true }, { id: 'deny', label: 'Deny' }] }] });
  });

  it('while streaming, the to-do list shows the item in progress and the chain its activity', () => {
    const run = recordedRun('plan-and-search').runs[0]!;
    const started = run.events.findIndex((e) => e.method === 'tools' && (e.params.data as { toolName?: string }).toolName === 'run_command');
    const { messages } = liveTranscript('plan-and-search', started + 1);
    const last = responses(convert({ messages, isStreaming: true })).at(-1)!;
    expect(last.state).toBe('streaming');
    expect(todos(last)).toEqual(['in-progress: Find where the answer is defined', 'not-started: Check the tests', 'not-started: Report back']);
    const chain = chains(last).at(-1)!;
    expect(chain).toMatchObject({ state: 'running', title: 'Running seq · seq 1 12 && echo done' });
  });

  it('before the first token the transcript ends with "Getting ready"; a "Getting ready" label is dropped once a tool shows', () => {
    const { messages } = liveTranscript('plan-and-search', 6);
    const early = convert({ messages, isStreaming: true });
    expect(early.at(-1)).toMatchObject({ role: 'assistant', id: 'progress-Getting ready', state: 'streaming', content: [{ kind: 'progress', message: 'Getting ready', isActive: true, shimmer: true }] });
    const later = convert({ messages: liveTranscript('plan-and-search', 40).messages, isStreaming: true, progressLabel: 'getting ready' });
    expect(later.flatMap((m) => (m.role === 'assistant' ? m.content : [])).some((p) => p.kind === 'progress')).toBe(false);
    const labelled = convert({ messages: liveTranscript('plan-and-search', 6).messages, isStreaming: true, progressLabel: '  Cloning repository  ' });
    expect(labelled.at(-1)).toMatchObject({ id: 'progress-Cloning repository', content: [{ message: 'Cloning repository' }] });
  });

  it('a new token recomputes only the last turn', () => {
    const name = 'two-turns';
    const run = recordedRun(name).runs[1]!;
    const model = createTranscriptModel();
    const assembler = new MessageAssembler();
    const first = recordedRun(name).runs[0]!;
    assembler.beginRun(first.runId);
    for (const e of first.events) applyEnvelope(assembler, e, first.runId);
    assembler.beginRun(run.runId);
    const deltas = run.events.map((e, i) => ({ e, i })).filter(({ e }) => (e.params.data as { delta?: { type?: string } }).delta?.type === 'text-delta');
    const cut = deltas.at(-1)!.i;
    for (const e of run.events.slice(0, cut)) applyEnvelope(assembler, e, run.runId);
    const before = model({ messages: assembler.getMessages(), isStreaming: true });
    applyEnvelope(assembler, run.events[cut]!, run.runId);
    const after = model({ messages: assembler.getMessages(), isStreaming: true });
    expect(after).toHaveLength(before.length);
    after.slice(0, -1).forEach((message, i) => expect(message).toBe(before[i]));
    expect(after.at(-1)).not.toBe(before.at(-1));
    expect(markdown(after.at(-1) as ChatResponse).at(-1)).toBe('The folder holds README.md and src/.');
    // The same input again gives the very same objects.
    const again = model({ messages: assembler.getMessages(), isStreaming: true });
    again.forEach((message, i) => expect(message).toBe(after[i]));
  });
});

describe('cloud runs', () => {
  const replay = (name: string) => {
    const run = cloudRuns[name]!;
    const assembler = new MessageAssembler();
    assembler.beginRun(run.runId);
    for (const e of run.envelopes) applyEnvelope(assembler, e, run.runId);
    return responses(convert({ messages: assembler.getMessages() }))[0]!;
  };

  it('a sub-agent gets a chain of its own, titled by its agent and task', () => {
    const response = replay('subagent');
    expect(chains(response).map((c) => [c.title, c.outcome.label])).toEqual([
      ['Delegated to agent', 'Delegated to agent'],
      ['researcher: Study the parser', '1 step'],
    ]);
    expect(labels(response)[0]).toBe('Delegated: Study the parser · ');
    expect(markdown(response)).toEqual(['The parser joins data lines.']);
  });

  it('reasoning before a tool becomes part of the work', () => {
    const response = replay('reasoning-and-tool');
    expect(kinds(response)).toEqual(['work-chain', 'markdown']);
    expect(chains(response)[0]!.items[0]).toMatchObject({ kind: 'narration', reasoning: true });
  });

  it('a failed run shows what it wrote and the error', () => {
    const response = replay('failed');
    expect(response).toMatchObject({ state: 'failed', error: { message: 'The model stopped answering', retryable: false } });
  });
});

describe('cloud-shaped threads with background work', () => {
  const messages = toUIMessages(backgroundFixture.messages, { settled: true });
  const cards = (out: ChatMessage[]) => out.flatMap((m) => (m.role === 'assistant' ? m.content.filter((p) => p.kind === 'background-task') : []));

  it('tool calls that started background tasks become cards, filled from the thread’s tasks', () => {
    const tasks = new Map<string, BackgroundTaskRecord>([
      ['task_cmd_7', { kind: 'command', taskId: 'task_cmd_7', title: 'npm run watch', status: 'completed', detail: 'exit 0', startedAt: '2026-01-02T03:00:00.000Z', endedAt: '2026-01-02T03:01:05.000Z' }],
    ]);
    expect(cards(convert({ messages, backgroundTasks: tasks }))).toEqual([
      { kind: 'background-task', taskId: 'sub-41', taskKind: 'subagent', title: 'Audit the dependencies', status: 'running' },
      {
        kind: 'background-task',
        taskId: 'task_cmd_7',
        taskKind: 'command',
        title: 'npm run watch',
        status: 'completed',
        detail: 'exit 0',
        startedAt: Date.parse('2026-01-02T03:00:00.000Z'),
        endedAt: Date.parse('2026-01-02T03:01:05.000Z'),
      },
    ]);
  });

  it('a background update request carries its notices, generic agent prefixes removed', () => {
    const out = convert({ messages });
    const request = out.find((m) => m.role === 'user' && m.background);
    expect(request).toMatchObject({
      background: { automatic: true, notices: [{ taskId: 'sub-41', kind: 'subagent', title: 'Audit the dependencies', status: 'completed', detail: 'No vulnerable packages.' }] },
    });
  });

  it('a changed task record rebuilds only the turn that shows it', () => {
    const model = createTranscriptModel();
    const record: BackgroundTaskRecord = { kind: 'command', taskId: 'task_cmd_7', title: 'npm run watch', status: 'running', detail: null, startedAt: 0, endedAt: null };
    const one = model({ messages, isStreaming: false, backgroundTasks: new Map([['task_cmd_7', record]]) });
    const two = model({ messages, isStreaming: false, backgroundTasks: new Map([['task_cmd_7', { ...record, status: 'completed' }]]) });
    const changed = one.map((m, i) => m !== two[i]);
    expect(changed.filter(Boolean)).toHaveLength(1);
    expect(cards(two).at(-1)).toMatchObject({ status: 'completed' });
  });
});

describe('turns and responses', () => {
  const human = (id: string, text: string, extra: Partial<UIMessage> = {}): UIMessage => ({ id, role: 'human', parts: [{ type: 'text', text }], createdAt: 1, ...extra });
  const ai = (id: string, parts: UIMessagePart[]): UIMessage => ({ id, role: 'ai', parts, createdAt: 2 });
  const tool = (id: string, toolName: string, input: Record<string, unknown>, output: unknown = 'ok'): UIMessagePart => ({
    type: 'tool-invocation',
    toolCallId: id,
    toolName,
    input,
    state: 'completed',
    output,
  });

  it('a call of any tool stopped before it finished reads as stopped, not failed', () => {
    const call = { type: 'tool-invocation' as const, toolCallId: 'c1', toolName: 'fetch_page', input: { url: 'https://example.com' } };
    const shown = (part: UIMessagePart, isStreaming: boolean) =>
      responses(convert({ messages: [human('h', 'go'), ai('a', [part])], isStreaming }))[0]!.content.find((p) => p.kind === 'tool-call' || p.kind === 'work-chain');
    expect(shown({ ...call, state: 'error', message: 'Stopped before it finished' }, false)).toMatchObject({ kind: 'work-chain', title: 'Stopped before it finished', items: [{ tool: { status: 'cancelled', label: 'Stopped before it finished' } }] });
    expect(shown({ ...call, state: 'running' }, false)).toMatchObject({ kind: 'work-chain', title: 'Stopped before it finished' });
    expect(shown({ ...call, state: 'error', message: 'HTTP 500' }, false)).toMatchObject({ kind: 'work-chain', state: 'failed', items: [{ tool: { status: 'failed', label: 'Tool failed' } }] });
  });

  it('three consecutive ai messages are one response: the tool in its chain, the last text as the final answer', () => {
    const out = convert({
      messages: [human('h', 'go'), ai('a1', [tool('c1', 'read_file', { path: 'a.ts' })]), ai('a2', [{ type: 'text', text: 'thinking aloud' }]), ai('a3', [{ type: 'text', text: 'Done.' }])],
    });
    expect(out).toHaveLength(2);
    const response = out[1] as ChatResponse;
    expect(response.id).toBe('a1');
    expect(kinds(response)).toEqual(['work-chain', 'markdown', 'markdown']);
    expect(markdown(response)).toEqual(['thinking aloud', 'Done.']);
  });

  it('a response whose only content was an error is failed and shows the working part', () => {
    const out = convert({ messages: [human('h', 'go'), ai('a', [{ type: 'error', message: 'Boom', retryable: true }])] });
    expect(out[1]).toMatchObject({ state: 'failed', content: [{ kind: 'working' }], error: { message: 'Boom', level: 'error', retryable: true } });
  });

  it('tool and system messages are not shown', () => {
    const out = convert({ messages: [human('h', 'go'), { id: 's', role: 'system', parts: [{ type: 'text', text: 'sys' }], createdAt: 0 }] });
    expect(out.map((m) => m.id)).toEqual(['h']);
  });

  it('requests: the automation block becomes the origin line, attachments are shown by kind', () => {
    const text = 'Nightly check\n<automation-context>\nAutomation: Nightly audit (run 42, started by schedule: every night)\n</automation-context>\n<automation-event>{}</automation-event>';
    const request = convert({
      messages: [
        human('h', text, {
          attachments: [
            { id: 'i1', filename: 'shot.png', mimeType: 'image/png', kind: 'image', sizeBytes: 10, url: 'blob:x' } as never,
            { id: 'i2', filename: 'nourl.png', mimeType: 'image/png', kind: 'image', sizeBytes: 10 },
            { id: 'f1', filename: 'log.txt', mimeType: 'text/plain', kind: 'text', sizeBytes: 99 },
          ],
        }),
      ],
    })[0];
    expect(request).toMatchObject({
      message: 'Nightly check',
      origin: { label: 'Started by Nightly audit · every night', icon: 'refresh' },
      attachments: [
        { type: 'image', id: 'i1', filename: 'shot.png', src: 'blob:x', alt: 'shot.png' },
        { type: 'file', id: 'f1', filename: 'log.txt', uri: 'attachment:f1', size: 99 },
      ],
    });
  });

  const LINE = 'Automation: Nightly audit (run 42, started by schedule: every night)';
  it.each([
    ['plain text', 'plain text', undefined],
    ['x<automation-context>no line</automation-context>', 'x', 'Started by an automation'],
    [`Check it  \n\n<automation-context>\n  ${LINE}  \n</automation-context>  \n`, 'Check it', 'Started by Nightly audit · every night'],
    [`a<automation-context>\nnote\n${LINE}\n</automation-context>\n<automation-event>{"x":1}</automation-event>\n`, 'a', 'Started by Nightly audit · every night'],
    ['a<automation-context>Automation: A (run 1, x) (run 2, started by cron: at 9 (UTC))</automation-context>', 'a', 'Started by A (run 1, x) · at 9 (UTC)'],
    ['a<automation-context>Automation:  (run 1, started by cron: now)</automation-context>', 'a', 'Started by an automation'],
    ['a<automation-context>Automation: A (run 1, started by cron: )</automation-context>', 'a', 'Started by an automation'],
    // Not at the end, not closed, or an event block without its context: the text stays whole.
    ['<automation-context>ctx</automation-context> and more', '<automation-context>ctx</automation-context> and more', undefined],
    ['a<automation-context>ctx', 'a<automation-context>ctx', undefined],
    ['a</automation-context>', 'a</automation-context>', undefined],
    ['a<automation-event>{}</automation-event>', 'a<automation-event>{}</automation-event>', undefined],
  ])('automation origin of %j', (text, rest, label) => {
    const split = splitAutomation(text);
    expect(split.text).toBe(rest);
    expect(split.origin?.label).toBe(label);
  });

  it.each([
    ['blanks', (n: number) => ' '.repeat(n)],
    ['blank lines', (n: number) => '\n'.repeat(n)],
    ['blanks inside a block', (n: number) => `x<automation-context>${' \n'.repeat(n / 2)}</automation-context>`],
    ['near misses of the tags', (n: number) => `${'<automation-context'.repeat(n / 19)}</automation-context>`],
    ['blanks after an event tag', (n: number) => `<automation-event>${' '.repeat(n)}</automation-event>`],
    ['automation lines without their run', (n: number) => `<automation-context>${'Automation: (run , x\n'.repeat(n / 21)})</automation-context>`],
  ])('the automation scanner looks at each character of %s a bounded number of times', (_name, make) => {
    const steps = (n: number) => {
      const meter = { steps: 0 };
      splitAutomation(make(n), meter);
      return meter.steps;
    };
    const n = 200_000;
    const once = steps(n);
    const twice = steps(2 * n);
    expect(once).toBeLessThanOrEqual(30 * n);
    // Twice the input, twice the steps (a pattern that tries every start again takes four times).
    expect(twice / once).toBeGreaterThan(1.8);
    expect(twice / once).toBeLessThan(2.2);
  });

  it('an interrupt outside a chain shows its confirmations', () => {
    const out = convert({
      messages: [
        human('h', 'go'),
        ai('a', [
          { type: 'text', text: 'May I?' },
          {
            type: 'interrupt',
            interruptId: 'int',
            resumable: true,
            state: 'pending',
            payload: { action_requests: [{ name: 'start_async_task', args: { description: 'Audit deps' } }, { id: 'r2', name: 'write_file', args: { path: 'x' } }] },
          },
        ]),
      ],
    });
    const content = (out[1] as ChatResponse).content as ContentPart[];
    expect(content.filter((p) => p.kind === 'tool-confirmation')).toEqual([
      {
        kind: 'tool-confirmation',
        toolId: 'start_async_task',
        toolCallId: 'int-0',
        title: 'Start a background sub-agent',
        message: 'A background sub-agent works on this on its own: it runs commands without asking.',
        input: 'Audit deps',
        actions: [{ id: 'allow', label: 'Allow', primary: true }, { id: 'deny', label: 'Deny' }],
      },
      expect.objectContaining({ toolCallId: 'r2', title: 'Approve: write_file', input: '{\n  "path": "x"\n}' }),
    ]);
  });
});

describe('a message the model cannot convert', () => {
  const human = (id: string, text: string): UIMessage => ({ id, role: 'human', parts: [{ type: 'text', text }], createdAt: 1 });
  const ai = (id: string, parts: unknown[]): UIMessage => ({ id, role: 'ai', parts: parts as UIMessagePart[], createdAt: 2 });
  const unshown = [{ kind: 'system-notification', variant: 'info', label: 'This message could not be shown.' }];

  it.each([
    { what: 'a text part without its text', part: { type: 'text', text: null } },
    { what: 'a reasoning part without its text', part: { type: 'reasoning', text: null } },
    { what: 'a tool call without a tool name', part: { type: 'tool-invocation', toolCallId: 'c1', toolName: null, input: {}, state: 'running' } },
  ])('$what shows a notice in its place, and the rest of the transcript is converted', ({ part }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const messages = [human('h1', 'first'), ai('a1', [part]), human('h2', 'second'), ai('a2', [{ type: 'text', text: 'all fine' }])];
    for (const isStreaming of [false, true]) {
      const out = convert({ messages: isStreaming ? messages.slice(0, 2) : messages, isStreaming });
      const [broken] = responses(out);
      expect(broken?.id).toBe('a1');
      expect(broken?.content.filter((p) => p.kind !== 'progress')).toEqual(unshown);
      if (!isStreaming) expect(markdown(responses(out)[1]!)).toEqual(['all fine']);
    }
  });

  it('a background start whose call has no input is no start, not a failure', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(hasBackgroundStart([ai('a1', [{ type: 'tool-invocation', toolCallId: 'c1', toolName: 'start_async_task', input: null, state: 'completed', output: 'taskId: t1' }])])).toBe(false);
  });
});
