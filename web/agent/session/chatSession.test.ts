import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentBusyError, NetworkError, UnsupportedOperationError } from '../../client/errors';
import type { InterruptPart, UIMessage } from '../../client/messages';
import { ChatSession, type ChatSessionOptions } from './chatSession';
import { ResumeNotSentError } from './errors';
import type { SubmitInput } from './runRequest';
import { scriptedFactories, ScriptedTransport } from './testing/scriptedTransport';

const FAKED = ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'] as const;

/** Lets every pending promise chain run (the session awaits through several layers). */
async function settle(): Promise<void> {
  for (let i = 0; i < 60; i += 1) await Promise.resolve();
}

const message = (text: string): SubmitInput => ({ messages: [{ role: 'human', content: text }] });

function interruptParts(messages: readonly UIMessage[]): InterruptPart[] {
  return messages.flatMap((m) => m.parts.filter((p): p is InterruptPart => p.type === 'interrupt'));
}

let transport: ScriptedTransport;
let session: ChatSession;

function open(options: Partial<ChatSessionOptions> = {}, threadId = 'local-1') {
  session = new ChatSession({ factories: scriptedFactories(transport), messagePublishIntervalMs: 0, ...options });
  session.activate();
  session.setThreadId(threadId);
  return session;
}

const state = () => session.getState();

/** Opens the thread and sends "first"; the id of its run. */
async function firstRun(options: Partial<ChatSessionOptions> = {}): Promise<string> {
  open(options);
  await settle();
  void session.submit(message('first'));
  await settle();
  return transport.lastRun().record.id;
}
const startedInputs = () => transport.callsOf('startRun').map((call) => (call.args[1] as { input: { text: string; id?: string; attachments?: unknown } }).input);
const startedTexts = () => startedInputs().map((input) => input.text);

beforeEach(() => {
  vi.useFakeTimers({ toFake: [...FAKED] });
  transport = new ScriptedTransport('local');
  transport.addThread('local-1');
});

afterEach(() => {
  session.deactivate();
  vi.useRealTimers();
});

describe('sending and the queue', () => {
  it('queues five messages while a run is busy, drops the sixth, and sends the five one after another', async () => {
    open();
    await settle();
    void session.submit(message('first'));
    await settle();
    expect(state().isLoading).toBe(true);
    for (const text of ['2', '3', '4', '5', '6', 'dropped']) void session.submit(message(text));
    expect(state().queued.map((q) => q.text)).toEqual(['2', '3', '4', '5', '6']);

    for (let i = 0; i < 6; i += 1) {
      const run = transport.lastRun();
      transport.say(run.record.id, `ai-${i}`, `answer ${i}`);
      transport.finish(run.record.id);
      await settle();
    }
    expect(startedTexts()).toEqual(['first', '2', '3', '4', '5', '6']);
    expect(state().queued).toEqual([]);
    expect(state().isLoading).toBe(false);
  });

  it.each([
    { failures: 4, outcome: 'sent' },
    { failures: 5, outcome: 'failed' },
  ])('retries a queued message that meets agent_busy after 500, 1000, 2000 and 4000 ms ($failures failures: $outcome)', async ({ failures, outcome }) => {
    const onError = vi.fn();
    open({ onError });
    await settle();
    void session.submit(message('first'));
    await settle();
    void session.submit(message('queued'));
    transport.startFailures = Array.from({ length: failures }, () => new AgentBusyError());
    transport.finish(transport.lastRun().record.id);
    await settle();
    const attempts = () => transport.callsOf('startRun').length - 1;
    expect(attempts()).toBe(1);
    for (const [wait, expected] of [[499, 1], [1, 2], [1000, 3], [2000, 4], [4000, 5]] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      await settle();
      expect(attempts()).toBe(expected);
    }
    if (outcome === 'sent') {
      expect(state().runId).toBe(transport.lastRun().record.id);
      expect(state().isLoading).toBe(true);
    } else {
      expect(state().error).toMatchObject({ message: 'Thread already has an active run', code: 'agent_busy' });
      expect(state().isLoading).toBe(false);
      expect(onError).toHaveBeenCalledWith(expect.any(AgentBusyError));
    }
  });

  it('queues a message typed while a stopped run winds down, and sends it once the run has ended (through agent_busy)', async () => {
    open();
    await settle();
    void session.submit(message('first'));
    await settle();
    const runId = transport.lastRun().record.id;
    // The cancel is answered before the run has ended.
    transport.cancelLeavesRunActive = true;
    await session.cancel();
    expect(state()).toMatchObject({ isCancelling: false, isLoading: false });
    void session.submit(message('typed meanwhile'));
    await settle();
    expect(state().queued.map((q) => q.text)).toEqual(['typed meanwhile']);
    expect(startedTexts()).toEqual(['first']);
    // The service may call the thread busy a moment longer.
    transport.startFailures = [new AgentBusyError()];
    transport.finish(runId, 'cancelled');
    await settle();
    expect(startedTexts()).toEqual(['first', 'typed meanwhile']);
    await vi.advanceTimersByTimeAsync(500);
    await settle();
    expect(startedTexts()).toEqual(['first', 'typed meanwhile', 'typed meanwhile']);
    expect(state()).toMatchObject({ queued: [], isLoading: true, error: null, runId: transport.lastRun().record.id });
  });

  it.each([
    {
      window: 'a run streams',
      enter: () => undefined,
      leave: (runId: string) => transport.finish(runId),
    },
    {
      window: 'a stopped run winds down after its cancel was answered',
      enter: async () => {
        transport.cancelLeavesRunActive = true;
        await session.cancel();
      },
      leave: (runId: string) => transport.finish(runId, 'cancelled'),
    },
    {
      window: 'a finished run is read back',
      enter: async (runId: string) => {
        transport.transcriptGate.hold();
        transport.finish(runId);
        await settle();
      },
      leave: () => transport.transcriptGate.release(),
    },
  ])('publishes busy exactly while a message sent is queued: $window', async ({ enter, leave }) => {
    const runId = await firstRun();
    await enter(runId);
    expect(state().isBusy).toBe(true);
    void session.submit(message('typed then'));
    expect(state().queued.map((q) => q.text)).toEqual(['typed then']);
    leave(runId);
    await settle();
    expect(startedTexts()).toEqual(['first', 'typed then']);
    transport.cancelLeavesRunActive = false;
    transport.finish(transport.lastRun().record.id);
    await settle();
    expect(state()).toMatchObject({ isBusy: false, queued: [], isLoading: false });
  });

  it.each([
    { what: 'nothing queued', before: [] },
    { what: 'a message queued', before: ['queued'] },
  ])('a message sent while a finished run is read back ($what) goes behind the queue, and the run\'s end is still told', async ({ before }) => {
    const onFinish = vi.fn();
    open({ onFinish });
    await settle();
    void session.submit(message('first'));
    await settle();
    for (const text of before) void session.submit(message(text));
    transport.transcriptGate.hold();
    transport.finish(transport.lastRun().record.id);
    await settle();
    void session.submit(message('meanwhile'));
    expect(state().queued.map((q) => q.text)).toEqual([...before, 'meanwhile']);
    transport.transcriptGate.release();
    await settle();
    expect(onFinish).toHaveBeenCalledOnce();
    for (let i = 0; i < before.length; i += 1) {
      transport.finish(transport.lastRun().record.id);
      await settle();
    }
    expect(startedTexts()).toEqual(['first', ...before, 'meanwhile']);
    expect(state()).toMatchObject({ queued: [], isLoading: true });
  });

  it('does not retry agent_busy for a message typed while idle', async () => {
    open();
    await settle();
    transport.startFailures = [new AgentBusyError()];
    await session.submit(message('now'));
    await settle();
    expect(transport.callsOf('startRun')).toHaveLength(1);
    expect(state().error?.code).toBe('agent_busy');
  });

  it.each([
    { shown: 'an optimistic request', optimistic: true },
    { shown: 'no request of its own', optimistic: false },
  ])('starts the run with the id of the message it shows ($shown) and the files it uploaded; the replayed request keeps that id', async ({ optimistic }) => {
    open();
    await settle();
    const mine: UIMessage = { id: 'd3c1a2b4-5e6f-4a7b-8c9d-0e1f2a3b4c5d', role: 'human', parts: [{ type: 'text', text: 'with a file' }], createdAt: 1 };
    const files = [{ filename: 'notes.txt', bytes: new Uint8Array([1]) }];
    void session.submit(message('with a file'), { files, ...(optimistic ? { optimisticValues: (messages: UIMessage[]) => [...messages, mine] } : {}) });
    await settle();
    const [input] = startedInputs();
    expect(input).toEqual({ text: 'with a file', id: expect.stringMatching(/^[0-9a-f-]{36}$/), attachments: ['att-notes.txt'] });
    if (optimistic) expect(input!.id).toBe(mine.id);
    // The runtime names the request by the id it was sent.
    const runId = transport.lastRun().record.id;
    transport.emit(runId, 'messages', { event: 'message-start', id: input!.id, role: 'human' });
    transport.emit(runId, 'messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });
    transport.emit(runId, 'messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: 'with a file' } });
    transport.emit(runId, 'messages', { event: 'message-finish', id: input!.id });
    await settle();
    expect(state().messages.filter((m) => m.role === 'human').map((m) => m.id)).toEqual([input!.id]);
  });

  it('shows the optimistic request once: the run replaying its own human message adds nothing', async () => {
    open();
    await settle();
    const optimistic: UIMessage = { id: 'mine', role: 'human', parts: [{ type: 'text', text: 'hi' }], createdAt: 1 };
    void session.submit(message('hi'), { optimisticValues: (messages) => [...messages, optimistic] });
    expect(state().messages.map((m) => m.id)).toEqual(['mine']);
    await settle();
    const runId = transport.lastRun().record.id;
    transport.emit(runId, 'messages', { event: 'message-start', id: 'server-human', role: 'human' });
    transport.emit(runId, 'messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });
    transport.emit(runId, 'messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: 'hi' } });
    transport.emit(runId, 'messages', { event: 'message-finish', id: 'server-human' });
    transport.say(runId, 'ai-1', 'hello');
    await settle();
    expect(state().messages.map((m) => [m.id, m.role, m.runId])).toEqual([
      ['mine', 'human', runId],
      ['ai-1', 'ai', runId],
    ]);
  });
});

describe('cancel and approvals', () => {
  // The cloud pauses a run at an approval (the local runtime's run handle stays subscribed).
  async function pausedAtApproval() {
    transport = new ScriptedTransport('cloud');
    transport.addThread('th-1');
    open({}, 'th-1');
    await settle();
    void session.submit(message('build it'));
    await settle();
    const runId = transport.lastRun().record.id;
    transport.ask(runId, 'int-1');
    await settle();
    expect(state()).toMatchObject({ isLoading: false, runStatus: 'interrupted', interrupt: { interruptId: 'int-1', interruptType: 'hitl_approval' } });
    return runId;
  }

  it('while paused at an approval shows it rejected with "Stopped" and ends the run cancelled', async () => {
    const runId = await pausedAtApproval();
    await session.cancel();
    expect(interruptParts(state().messages)).toEqual([expect.objectContaining({ state: 'resolved', decision: 'rejected', rejectionReason: 'Stopped' })]);
    await settle();
    expect(transport.callsOf('cancelRun')[0]?.args).toEqual(['th-1', runId]);
    expect(state()).toMatchObject({ runStatus: 'cancelled', isCancelling: false, isLoading: false, error: { message: 'Run cancelled' }, interrupt: undefined });
  });

  it('a Stop answered before the service has ended the paused run: the run is followed to its end, and a message typed meanwhile waits for it', async () => {
    const runId = await pausedAtApproval();
    transport.cancelLeavesRunActive = true;
    await session.cancel();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(state()).toMatchObject({ isCancelling: false, isLoading: false, interrupt: undefined });
    expect(state().runStatus).not.toBe('cancelled');
    void session.submit(message('next'));
    expect(state().queued.map((q) => q.text)).toEqual(['next']);
    transport.finish(runId, 'cancelled');
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(startedTexts()).toEqual(['build it', 'next']);
    expect(state()).toMatchObject({ queued: [], isLoading: true });
  });

  it('a second Stop while the stopped run winds down leaves it stopping: what is typed then waits for its end, which is no failure', async () => {
    const onError = vi.fn();
    const runId = await firstRun({ onError });
    transport.cancelLeavesRunActive = true;
    await session.cancel();
    // A service may refuse to cancel again a run it is already ending.
    transport.cancelFailures = [new Error('the run is already being cancelled')];
    await session.stop();
    void session.submit(message('typed meanwhile'));
    await settle();
    expect(state()).toMatchObject({ isBusy: true, isLoading: false, isCancelling: false, error: { message: 'Run cancelled' } });
    expect(state().queued.map((q) => q.text)).toEqual(['typed meanwhile']);
    expect(startedTexts()).toEqual(['first']);
    transport.finish(runId, 'cancelled');
    await settle();
    expect(startedTexts()).toEqual(['first', 'typed meanwhile']);
    expect(state()).toMatchObject({ queued: [], isLoading: true, error: null });
    expect(onError).not.toHaveBeenCalled();
  });

  it('a Stop while a finished run is read back stops nothing: the run stays completed, its transcript is read and its end told', async () => {
    const onFinish = vi.fn();
    const onError = vi.fn();
    const runId = await firstRun({ onFinish, onError });
    transport.say(runId, 'ai-1', 'done');
    transport.threads.get('local-1')!.transcript = [
      { id: 'h-stored', role: 'human', content: 'first' },
      { id: 'ai-stored', role: 'ai', content: 'done' },
    ];
    transport.transcriptGate.hold();
    transport.finish(runId);
    await settle();
    expect(state().isBusy).toBe(true);
    await session.stop();
    transport.transcriptGate.release();
    await settle();
    expect(transport.callsOf('cancelRun')).toEqual([]);
    expect(state()).toMatchObject({ isBusy: false, runStatus: 'completed', error: null });
    expect(state().messages.map((m) => m.id)).toEqual(['h-stored', 'ai-stored']);
    expect(onFinish).toHaveBeenCalledOnce();
    expect(onError).not.toHaveBeenCalled();
  });

  it('reopens the approval, restores the state and rethrows when the cancel fails', async () => {
    const onError = vi.fn();
    await pausedAtApproval();
    session.setCallbacks({ onError });
    transport.cancelFailures = [new Error('the runtime refused')];
    await expect(session.cancel()).rejects.toThrow('the runtime refused');
    expect(interruptParts(state().messages)).toEqual([expect.objectContaining({ state: 'pending' })]);
    expect(interruptParts(state().messages)[0]).not.toHaveProperty('decision');
    expect(state()).toMatchObject({ isCancelling: false, error: null, interrupt: { interruptId: 'int-1' } });
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ message: 'the runtime refused' }));
  });

  it('before the run exists: the run is cancelled once it attaches, and the queue goes on', async () => {
    open();
    await settle();
    transport.openGate.hold();
    void session.submit(message('slow start'));
    await settle();
    await session.cancel();
    expect(state()).toMatchObject({ isLoading: false, error: { message: 'Run cancelled' } });
    transport.openGate.release();
    await settle();
    // Abandoned while its agent opened: no run was started.
    expect(transport.callsOf('startRun')).toHaveLength(0);
  });

  it('stopped while its first send creates the task: the task is announced, and the next message goes to it', async () => {
    const onThreadId = vi.fn();
    session = new ChatSession({ factories: scriptedFactories(transport), messagePublishIntervalMs: 0, onThreadId });
    session.activate();
    transport.openGate.hold();
    void session.submit(message('first'));
    await settle();
    await session.cancel();
    transport.openGate.release();
    await settle();
    const threadId = state().threadId;
    expect(threadId).toMatch(/^local-new-/);
    expect(onThreadId.mock.calls).toEqual([[threadId]]);
    expect(transport.callsOf('startRun')).toHaveLength(0);
    void session.submit(message('again'));
    await settle();
    expect(transport.callsOf('createThread')).toHaveLength(1);
    expect(transport.callsOf('startRun').map((call) => call.args[0])).toEqual([threadId]);
    expect(onThreadId).toHaveBeenCalledOnce();
  });

  it.each([
    { what: 'the run the attach finds is cancelled', running: true },
    { what: 'its run ended meanwhile: nothing is cancelled', running: false },
  ])('stopped while a busy thread still opens: $what, and a later run is followed, never cancelled', async ({ running }) => {
    transport.addThread('local-busy', { status: 'busy' });
    const record = running ? transport.addRun('local-busy') : null;
    // The thread watch and the load each open an agent: both wait.
    transport.openGate.hold(2);
    open({}, 'local-busy');
    await settle();
    expect(state().isLoading).toBe(true);
    await session.cancel();
    expect(state()).toMatchObject({ isLoading: false, error: { message: 'Run cancelled' } });
    transport.openGate.release();
    await settle();
    expect(transport.callsOf('cancelRun').map((call) => call.args[1])).toEqual(record ? [record.id] : []);
    expect(state()).toMatchObject({ isLoading: false, runId: record?.id ?? null, runStatus: record ? 'cancelled' : null });

    const later = transport.addRun('local-busy');
    transport.watchPush({ type: 'run', run: later });
    await settle();
    expect(state()).toMatchObject({ runId: later.id, isLoading: true, error: null });
    expect(transport.callsOf('cancelRun')).toHaveLength(record ? 1 : 0);
    transport.say(later.id, 'ai-later', 'done elsewhere');
    transport.finish(later.id);
    await settle();
    expect(state()).toMatchObject({ runStatus: 'completed', isLoading: false });
  });

  it('on the local runtime: the run stays followed while it waits, and a cancel there also shows "Stopped"', async () => {
    open();
    await settle();
    void session.submit(message('edit it'));
    await settle();
    const runId = transport.lastRun().record.id;
    transport.ask(runId, 'int-local');
    await settle();
    // The local run handle subscribes again at once: the session stays loading, busy for new messages.
    expect(state()).toMatchObject({ isLoading: true, interrupt: { interruptId: 'int-local' } });
    void session.submit(message('queued meanwhile'));
    expect(state().queued.map((q) => q.text)).toEqual(['queued meanwhile']);
    await session.cancel();
    await settle();
    expect(interruptParts(state().messages)).toEqual([expect.objectContaining({ state: 'resolved', decision: 'rejected', rejectionReason: 'Stopped' })]);
    // The cancelled run's end sends the queued message, under the new generation.
    expect(startedTexts()).toEqual(['edit it', 'queued meanwhile']);
  });

  it('an answer for a run that is not followed is not sent', async () => {
    await pausedAtApproval();
    await expect(session.resumeAndStream('run-other', { decision: 'approve' })).rejects.toBeInstanceOf(ResumeNotSentError);
    await expect(session.resumeAndStream('run-other', { decision: 'approve' })).rejects.toMatchObject({
      code: 'RESUME_NOT_SENT',
      message: 'Resume failed: run run-other is not the run being followed',
    });
    expect(transport.callsOf('respond')).toHaveLength(0);
  });

  it('an approved run goes on to its end', async () => {
    const runId = await pausedAtApproval();
    const onFinish = vi.fn();
    session.setCallbacks({ onFinish });
    await session.resumeAndStream(runId, { decision: 'approve' });
    expect(transport.callsOf('respond')[0]?.args[2]).toMatchObject({ decision: 'approve', interruptId: 'int-1' });
    expect(state()).toMatchObject({ isLoading: true, interrupt: undefined });
    transport.emit(runId, 'input', { event: 'input.resolved', interruptId: 'int-1', decision: 'approved' });
    transport.emit(runId, 'lifecycle', { event: 'running', runId });
    transport.say(runId, 'ai-2', 'built');
    transport.finish(runId);
    await settle();
    expect(state()).toMatchObject({ isLoading: false, runStatus: 'completed', error: null });
    expect(onFinish).toHaveBeenCalledOnce();
  });
});

describe('retry', () => {
  it.each([
    ['its run cannot be read', false, 'no run run-missing'],
    ['no agent opens', true, 'offline'],
  ])('a retry fails when %s: the error is shown, reported and rethrown, no agent is left open', async (_, openFails, expected) => {
    const onError = vi.fn();
    const factories = scriptedFactories(transport);
    let failOpen = false;
    const open = factories.local.open;
    factories.local.open = (threadId) => (failOpen ? Promise.reject(new NetworkError('offline')) : open(threadId));
    session = new ChatSession({ factories, messagePublishIntervalMs: 0, onError });
    session.activate();
    session.setThreadId('local-1');
    await settle();
    failOpen = openFails;
    const disposedBefore = transport.disposed;
    await expect(session.retryRun('run-missing')).rejects.toThrow(expected);
    await settle();
    expect(state().error?.message).toBe(expected);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(transport.disposed).toBe(disposedBefore + (openFails ? 0 : 1));
  });

  it('starts the run again under a new id, replacing the failed one\'s error; what the new run streams at once is shown', async () => {
    open();
    await settle();
    const failed = transport.addRun('local-1', 'failed');
    transport.run(failed.id).ended = true;
    // The new run has streamed a reply by the time its start is answered.
    const retryRun = transport.retryRun;
    transport.retryRun = async (threadId) => {
      const record = await retryRun(threadId);
      transport.say(record.id, 'ai-again', 'at once');
      return record;
    };
    await session.retryRun(failed.id, { model: 'fast' });
    await settle();
    expect(transport.callsOf('retryRun')).toHaveLength(1);
    const again = transport.lastRun().record;
    expect(again.id).not.toBe(failed.id);
    expect(state()).toMatchObject({ runId: again.id, isLoading: true, error: null });
    expect(state().messages.map((m) => m.id)).toEqual(['ai-again']);
    transport.finish(again.id);
    await settle();
    expect(state()).toMatchObject({ isLoading: false, runStatus: 'completed' });
  });
});

describe('a retry or a join beside the run that streams', () => {
  it.each([
    { what: 'a Try Again the service refuses', refused: true, act: (failedRun: string) => session.retryRun(failedRun, { model: 'fast' }) },
    { what: 'a join of a run that cannot be read', refused: false, act: () => session.joinStream('run-gone') },
  ])('$what leaves the live run followed to its end without an error over it, and the queue goes on', async ({ refused, act }) => {
    const onError = vi.fn();
    open({ onError });
    await settle();
    const failed = transport.addRun('local-1', 'failed');
    transport.run(failed.id).ended = true;
    void session.submit(message('live'));
    await settle();
    const live = transport.lastRun().record.id;
    transport.say(live, 'ai-1', 'first words');
    void session.submit(message('queued'));
    await settle();
    if (refused) transport.retryFailures = [new AgentBusyError()];
    // Its agent opens while the live run streams on.
    transport.openGate.hold();
    const outcome = act(failed.id).then(
      () => 'settled',
      (error: unknown) => error,
    );
    await settle();
    transport.say(live, 'ai-2', 'more words');
    await settle();
    transport.openGate.release();
    await settle();
    if (refused) expect(await outcome).toBeInstanceOf(AgentBusyError);
    else expect(await outcome).toBe('settled');
    expect(onError).toHaveBeenCalledOnce();
    expect(state()).toMatchObject({ runId: live, isLoading: true, error: null });
    transport.say(live, 'ai-3', 'the end');
    transport.finish(live);
    await settle();
    expect(state().messages.filter((m) => m.role === 'ai').map((m) => m.id)).toEqual(['ai-1', 'ai-2', 'ai-3']);
    expect(startedTexts()).toEqual(['live', 'queued']);
    expect(state()).toMatchObject({ runId: transport.lastRun().record.id, isLoading: true, error: null });
  });
});

describe('joining a run', () => {
  it('an agent that does not open leaves the session settled with the error, reported once', async () => {
    const onError = vi.fn();
    const factories = scriptedFactories(transport);
    const openAgent = factories.local.open;
    let failOpen = false;
    factories.local.open = (threadId) => (failOpen ? Promise.reject(new NetworkError('offline')) : openAgent(threadId));
    session = new ChatSession({ factories, messagePublishIntervalMs: 0, onError });
    session.activate();
    session.setThreadId('local-1');
    await settle();
    failOpen = true;
    await session.joinStream('run-elsewhere');
    await settle();
    expect(state()).toMatchObject({ isLoading: false, connectionState: { status: 'idle' }, error: { message: 'offline' } });
    expect(onError).toHaveBeenCalledOnce();
    // Nothing is left half-followed: a message sends as usual.
    failOpen = false;
    void session.submit(message('after'));
    await settle();
    expect(startedTexts()).toEqual(['after']);
  });

  it('a watched run whose agent does not open takes nothing over: the end being settled still sends the queue', async () => {
    const factories = scriptedFactories(transport);
    const openAgent = factories.local.open;
    let failOpen = false;
    factories.local.open = (threadId) => (failOpen ? Promise.reject(new NetworkError('offline')) : openAgent(threadId));
    session = new ChatSession({ factories, messagePublishIntervalMs: 0 });
    session.activate();
    session.setThreadId('local-1');
    await settle();
    void session.submit(message('first'));
    await settle();
    void session.submit(message('queued'));
    // The run ends; while its transcript is read back, the watch announces a run it cannot open.
    transport.transcriptGate.hold();
    transport.finish(transport.lastRun().record.id);
    await settle();
    failOpen = true;
    transport.watchPush({ type: 'run', run: transport.addRun('local-1') });
    await settle();
    failOpen = false;
    transport.transcriptGate.release();
    await settle();
    expect(startedTexts()).toEqual(['first', 'queued']);
  });
});

describe('generations', () => {
  it("drops a late transcript of a thread the session has left", async () => {
    transport.addThread('local-a', { transcript: [{ id: 'a1', role: 'human', content: 'from a' }] });
    transport.addThread('local-b', { transcript: [{ id: 'b1', role: 'human', content: 'from b' }] });
    transport.transcriptGate.hold();
    open({}, 'local-a');
    await settle();
    session.setThreadId('local-b');
    await settle();
    expect(state().messages.map((m) => m.id)).toEqual(['b1']);
    transport.transcriptGate.release();
    await settle();
    expect(state()).toMatchObject({ threadId: 'local-b', isThreadLoading: false });
    expect(state().messages.map((m) => m.id)).toEqual(['b1']);
  });

  it('a send whose thread was left closes the agent it opened and starts nothing', async () => {
    transport.addThread('local-2');
    open();
    await settle();
    transport.openGate.hold();
    void session.submit(message('too late'));
    await settle();
    const disposed = transport.disposed;
    session.setThreadId('local-2');
    transport.openGate.release();
    await settle();
    expect(transport.callsOf('startRun')).toHaveLength(0);
    expect(transport.disposed).toBeGreaterThan(disposed);
    expect(state()).toMatchObject({ threadId: 'local-2', isLoading: false, error: null });
  });

  it('ignores the events of a run followed before the thread changed', async () => {
    transport.addThread('local-2');
    open();
    await settle();
    void session.submit(message('first'));
    await settle();
    const runId = transport.lastRun().record.id;
    session.setThreadId('local-2');
    await settle();
    transport.say(runId, 'late', 'late words');
    transport.finish(runId);
    await settle();
    expect(state().messages).toEqual([]);
    expect(state().runId).toBeNull();
  });
});

describe('publishing', () => {
  async function streaming(interval: number) {
    open({ messagePublishIntervalMs: interval });
    await settle();
    void session.submit(message('go'));
    await settle();
    await vi.advanceTimersByTimeAsync(interval + 1);
    const runId = transport.lastRun().record.id;
    const before = state().messages;
    transport.say(runId, 'ai-1', 'hello');
    await settle();
    return { runId, before };
  }

  it('publishes at once with an interval of 0', async () => {
    const { before } = await streaming(0);
    expect(state().messages).not.toBe(before);
    expect(state().messages.at(-1)?.id).toBe('ai-1');
  });

  it.each([16, 100])('coalesces changes until the next frame or the interval (%i ms)', async (interval) => {
    const { before } = await streaming(interval);
    expect(state().messages).toBe(before);
    await vi.advanceTimersByTimeAsync(interval);
    expect(state().messages.at(-1)?.id).toBe('ai-1');
  });

  it('publishes an approval request at once, whatever the interval', async () => {
    const { runId } = await streaming(100);
    transport.ask(runId, 'int-9');
    await settle();
    expect(interruptParts(state().messages)).toEqual([expect.objectContaining({ interruptId: 'int-9', state: 'pending' })]);
  });
});

describe('opening a thread', () => {
  it('shows the last error of a failed thread, retryable only when its error part says so', async () => {
    for (const retryable of [false, true]) {
      transport.addThread(`local-e${retryable}`, {
        status: 'error',
        transcript: [
          { id: 'h', role: 'human', content: 'do it' },
          { id: 'e', role: 'ai', content: [{ type: 'error', message: 'The model refused', code: 'model_error', retryable }] },
        ],
      });
      open({}, `local-e${retryable}`);
      await settle();
      expect(state()).toMatchObject({ threadStatus: 'error', error: { message: 'The model refused', code: 'model_error' }, isRetryable: retryable });
      session.deactivate();
    }
  });

  it('attaches the active run of a busy thread and replays it below its request', async () => {
    transport.addThread('local-busy', { status: 'busy', transcript: [{ id: 'h', role: 'human', content: 'go', run_id: 'run-1' }] });
    const record = transport.addRun('local-busy');
    transport.emit(record.id, 'messages', { event: 'message-start', id: 'h2', role: 'human' });
    transport.say(record.id, 'ai-1', 'working');
    open({}, 'local-busy');
    await settle();
    expect(state()).toMatchObject({ isLoading: true, runId: record.id });
    expect(state().messages.map((m) => m.id)).toEqual(['h', 'ai-1']);
  });

  it('reads the transcript again when the busy thread’s run has ended by the time its agent opens', async () => {
    const thread = transport.addThread('local-busy', { status: 'busy', transcript: [{ id: 'h', role: 'human', content: 'go', seq: 1 }] });
    const record = transport.addRun('local-busy');
    // The load and the thread watch each open an agent: both wait.
    transport.openGate.hold(2);
    open({}, 'local-busy');
    await settle();
    expect(state()).toMatchObject({ isLoading: true, threadStatus: 'busy' });
    transport.finish(record.id);
    thread.status = 'idle';
    thread.transcript = [...thread.transcript, { id: 'ai-last', role: 'ai', content: 'finished meanwhile', seq: 2 }];
    transport.openGate.release();
    await settle();
    expect(state()).toMatchObject({ isLoading: false, threadStatus: 'idle', runId: null });
    expect(state().messages.map((m) => m.id)).toEqual(['h', 'ai-last']);
  });

  it('serves a thread without the "local-" prefix from the cloud factory', async () => {
    const cloud = new ScriptedTransport('cloud');
    cloud.addThread('th-1');
    const local = scriptedFactories(transport);
    session = new ChatSession({ factories: { cloud: scriptedFactories(cloud).cloud, local: local.local }, messagePublishIntervalMs: 0 });
    session.activate();
    session.setThreadId('th-1');
    await settle();
    expect(cloud.callsOf('getThread')).not.toHaveLength(0);
    expect(transport.callsOf('getThread')).toHaveLength(0);
  });

  it('attaches a run the thread watch announces, once', async () => {
    open();
    await settle();
    const record = transport.addRun('local-1');
    transport.say(record.id, 'ai-x', 'from elsewhere');
    transport.watchPush({ type: 'run', run: record });
    transport.watchPush({ type: 'run', run: record });
    await settle();
    expect(state()).toMatchObject({ runId: record.id, isLoading: true });
    expect(state().messages.map((m) => m.id)).toEqual(['ai-x']);
    transport.finish(record.id);
    await settle();
    expect(state()).toMatchObject({ isLoading: false, runStatus: 'completed' });
  });

  it('attaches the active run when the page becomes visible again, not while it is hidden', async () => {
    const page = Object.assign(new EventTarget(), { visibilityState: 'hidden' as DocumentVisibilityState });
    open({ document: page as unknown as Document });
    await settle();
    const record = transport.addRun('local-1');
    transport.say(record.id, 'ai-v', 'done while you were away');
    page.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(state()).toMatchObject({ runId: null, isLoading: false });
    page.visibilityState = 'visible';
    page.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(state()).toMatchObject({ runId: record.id, isLoading: true });
    expect(state().messages.map((m) => m.id)).toEqual(['ai-v']);
    // Already following: a second visible page asks nothing.
    const asked = transport.callsOf('getActiveRun').length;
    page.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(transport.callsOf('getActiveRun')).toHaveLength(asked);
  });

  it('the page becoming visible while a run’s end reloads the transcript: the end is still reported and the queue goes on', async () => {
    const page = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });
    const onFinish = vi.fn();
    open({ document: page as unknown as Document, onFinish });
    await settle();
    void session.submit(message('first'));
    await settle();
    void session.submit(message('queued'));
    expect(state().queued.map((q) => q.text)).toEqual(['queued']);
    transport.transcriptGate.hold();
    transport.finish(transport.lastRun().record.id);
    await settle();
    page.dispatchEvent(new Event('visibilitychange'));
    await settle();
    transport.transcriptGate.release();
    await settle();
    expect(onFinish).toHaveBeenCalledOnce();
    expect(startedTexts()).toEqual(['first', 'queued']);
    expect(state()).toMatchObject({ queued: [], isLoading: true });
  });

  it('a visible page that finds no active run leaves a reload asked for meanwhile alone', async () => {
    const page = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });
    open({ document: page as unknown as Document });
    await settle();
    transport.threads.get('local-1')!.transcript = [{ id: 'h1', role: 'human', content: 'written elsewhere' }];
    transport.transcriptGate.hold();
    const reload = session.reloadThread();
    page.dispatchEvent(new Event('visibilitychange'));
    await settle();
    transport.transcriptGate.release();
    await reload;
    expect(state().messages.map((m) => m.id)).toEqual(['h1']);
  });

  it('watches the thread again after 1, 2, 4 … 15 s, reloading its background work each time, and stops on an unsupported watch', async () => {
    const onThreadRefollowed = vi.fn();
    transport.watchFailures = Array.from({ length: 6 }, () => new NetworkError('stream closed'));
    open({ onThreadRefollowed });
    await settle();
    const watches = () => transport.callsOf('watchThread').length;
    expect(watches()).toBe(1);
    for (const [wait, expected] of [[999, 1], [1, 2], [2000, 3], [4000, 4], [8000, 5], [15_000, 6], [15_000, 7]] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      await settle();
      expect(watches()).toBe(expected);
    }
    expect(onThreadRefollowed).toHaveBeenCalledTimes(6);
    expect(onThreadRefollowed).toHaveBeenCalledWith('local-1');
    // The seventh stays open; when it ends unsupported, the watch is over.
    session.deactivate();
    transport.watchFailures = [new UnsupportedOperationError('watchThread', 'no stream')];
    open();
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    await settle();
    expect(watches()).toBe(8);
  });
});
