// A transport whose runs the test plays event by event, and session factories
// over it. Runs end their stream with a terminal lifecycle event (approvals
// included), as both peers do.

import { Agent } from '../../../client/agent';
import type { RunEventEnvelope, StoredMessage } from '../../../client/messages';
import type { AgentTransport, RespondInput, RunRef, StartRunInput, SubscribeOptions, ThreadStreamItem } from '../../../client/transport';
import type { RunInfo, RunStatus, ThreadInfo, ThreadStatus, Transcript, TransportCapabilities } from '../../../client/types';
import type { LoadedTranscript, SessionFactories, SessionFactory } from '../factories';

interface PlayedRun {
  record: RunInfo;
  events: RunEventEnvelope[];
  ended: boolean;
  wake: Set<() => void>;
}

interface FakeThread {
  info: ThreadInfo;
  transcript: StoredMessage[];
  status: ThreadStatus;
}

const iso = () => new Date().toISOString();

/** A place a test can hold an operation at: `hold()` makes the next call wait for `release()`. */
export class Gate {
  private waiting: (() => void)[] = [];
  private held = 0;
  hold(times = 1): void {
    this.held += times;
  }
  async pass(): Promise<void> {
    if (this.held === 0) return;
    this.held -= 1;
    await new Promise<void>((resolve) => this.waiting.push(resolve));
  }
  release(): void {
    for (const resolve of this.waiting.splice(0)) resolve();
  }
}

export class ScriptedTransport implements AgentTransport {
  readonly capabilities: TransportCapabilities;
  readonly runs = new Map<string, PlayedRun>();
  readonly threads = new Map<string, FakeThread>();
  readonly calls: { method: string; args: unknown[] }[] = [];
  /** Errors the next startRun calls throw, in order. */
  startFailures: unknown[] = [];
  /** Errors the next thread watches fail with, in order. */
  watchFailures: unknown[] = [];
  /** Errors the next cancelRun calls throw, in order. */
  cancelFailures: unknown[] = [];
  /** Errors the next retryRun calls throw, in order. */
  retryFailures: unknown[] = [];
  /**
   * When set, a cancel is answered while its run goes on (as a cloud run that winds down): the
   * test ends the run with `finish(id, 'cancelled')`.
   */
  cancelLeavesRunActive = false;
  readonly transcriptGate = new Gate();
  readonly openGate = new Gate();
  disposed = 0;
  private nextRun = 1;
  private nextThread = 1;

  constructor(readonly runtime: 'cloud' | 'local' = 'local') {
    this.capabilities = { runtime, operations: ['cancel', 'respond', 'retry'], unsupportedReasons: {}, protocolVersion: '1.14.0' };
  }

  private log(method: string, ...args: unknown[]) {
    this.calls.push({ method, args });
  }

  callsOf(method: string) {
    return this.calls.filter((call) => call.method === method);
  }

  addThread(id: string, options: { status?: ThreadStatus; transcript?: StoredMessage[] } = {}): FakeThread {
    const thread: FakeThread = {
      info: { id, runtime: this.runtime, title: null, status: options.status ?? 'idle', workspace: null, createdAt: iso(), updatedAt: iso(), activeRunId: null },
      transcript: options.transcript ?? [],
      status: options.status ?? 'idle',
    };
    this.threads.set(id, thread);
    return thread;
  }

  /** Adds a run to a thread as if started elsewhere. */
  addRun(threadId: string, status: RunStatus = 'running'): RunInfo {
    const id = `run-${this.nextRun++}`;
    const record: RunInfo = { id, threadId, runtime: this.runtime, status, model: null, createdAt: iso(), completedAt: null, error: null, prs: [] };
    this.runs.set(id, { record, events: [], ended: false, wake: new Set() });
    return record;
  }

  run(runId: string): PlayedRun {
    const run = this.runs.get(runId);
    if (!run) throw new Error(`no run ${runId}`);
    return run;
  }

  lastRun(): PlayedRun {
    const run = [...this.runs.values()].at(-1);
    if (!run) throw new Error('no run yet');
    return run;
  }

  emit(runId: string, method: RunEventEnvelope['method'], data: Record<string, unknown>, namespace: string[] = []): void {
    const run = this.run(runId);
    run.events.push({ type: 'event', seq: run.events.length + 1, method, params: { namespace, data, timestamp: Date.now() } });
    for (const wake of [...run.wake]) wake();
  }

  /** A whole ai message with one text block. */
  say(runId: string, id: string, text: string): void {
    this.emit(runId, 'messages', { event: 'message-start', id, role: 'ai' });
    this.emit(runId, 'messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });
    this.emit(runId, 'messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text } });
    this.emit(runId, 'messages', { event: 'content-block-finish', index: 0 });
    this.emit(runId, 'messages', { event: 'message-finish', id });
  }

  /** An approval request; the run's stream ends "interrupted". */
  ask(runId: string, interruptId: string, payload: unknown = { toolName: 'run_command', toolCallId: 'call-1', input: { command: 'make' } }): void {
    this.run(runId).record.status = 'interrupted';
    this.emit(runId, 'input', { event: 'input.requested', interruptId, interruptType: 'hitl_approval', payload });
    this.emit(runId, 'lifecycle', { event: 'interrupted', runId });
  }

  finish(runId: string, status: 'completed' | 'failed' | 'cancelled' = 'completed', error?: { message: string; retryable: boolean; code?: string }): void {
    const run = this.run(runId);
    run.record.status = status;
    run.record.completedAt = iso();
    if (error) run.record.error = error;
    if (error) this.emit(runId, 'errors', { event: 'run.error', category: 'agent', message: error.message, retryable: error.retryable, ...(error.code ? { code: error.code } : {}) });
    this.emit(runId, 'lifecycle', { event: status, runId });
    run.ended = true;
  }

  // -------------------------------------------------------------------------
  // The transport

  createThread = async (): Promise<ThreadInfo> => {
    this.log('createThread');
    await this.openGate.pass();
    return this.addThread(`${this.runtime === 'local' ? 'local-' : 'th-'}new-${this.nextThread++}`).info;
  };
  listThreads = () => Promise.resolve({ items: [...this.threads.values()].map((t) => t.info), nextCursor: null });
  getThread = async (threadId: string): Promise<ThreadInfo> => {
    this.log('getThread', threadId);
    await this.openGate.pass();
    return (this.threads.get(threadId) ?? this.addThread(threadId)).info;
  };
  getMessages = () => Promise.resolve({ items: [], nextCursor: null });
  getTranscript = async (threadId: string): Promise<Transcript> => {
    const thread = this.threads.get(threadId);
    return { status: thread?.status ?? 'idle', messages: thread?.transcript ?? [], hasMore: false, nextBeforeSeq: null };
  };
  deleteThread = () => Promise.resolve();
  updateThread = async (threadId: string) => (await this.getThread(threadId));

  startRun = async (threadId: string, input: StartRunInput): Promise<RunInfo> => {
    this.log('startRun', threadId, input);
    const failure = this.startFailures.shift();
    if (failure !== undefined) throw failure;
    const record = this.addRun(threadId, 'queued');
    return { ...record };
  };
  getRun = (_threadId: string, runId: string) => Promise.resolve({ ...this.run(runId).record });
  listRuns = (threadId: string) => Promise.resolve([...this.runs.values()].filter((r) => r.record.threadId === threadId).map((r) => ({ ...r.record })));
  getActiveRun = (threadId: string) => {
    const run = [...this.runs.values()].find((r) => r.record.threadId === threadId && !r.ended);
    return Promise.resolve(run ? { ...run.record } : null);
  };
  cancelRun = (threadId: string, runId: string) => {
    this.log('cancelRun', threadId, runId);
    const failure = this.cancelFailures.shift();
    if (failure !== undefined) return Promise.reject(failure as Error);
    const run = this.run(runId);
    if (!run.ended && !this.cancelLeavesRunActive) this.finish(runId, 'cancelled');
    return Promise.resolve();
  };
  respond = (threadId: string, runId: string, response: RespondInput) => {
    this.log('respond', threadId, runId, response);
    this.run(runId).record.status = 'running';
    return Promise.resolve();
  };
  retryRun = (threadId: string) => {
    this.log('retryRun', threadId);
    const failure = this.retryFailures.shift();
    if (failure !== undefined) return Promise.reject(failure as Error);
    return Promise.resolve(this.addRun(threadId, 'queued'));
  };
  prepareRerun = (_threadId: string, runId: string) => Promise.resolve({ runId, text: 'again', model: null, attachmentIds: [] });
  submitPrMetadata = () => Promise.resolve(null);
  listArtifacts = () => Promise.resolve([]);
  getGitDiff = () => Promise.resolve({ repositories: [], totalStats: { filesChanged: 0, insertions: 0, deletions: 0, reposWithChanges: 0 }, base: null });
  uploadAttachment = (_threadId: string, input: { filename: string }) =>
    Promise.resolve({ id: `att-${input.filename}`, filename: input.filename, mimeType: 'text/plain', kind: 'text' as const, sizeBytes: 1 });
  getAttachmentContent = () => Promise.reject(new Error('not here'));
  deleteAttachment = () => Promise.resolve();
  listMcpServers = () => Promise.resolve({ servers: [], problems: [], workspaceTrusted: false });
  getMcpServer = () => Promise.reject(new Error('not here'));
  addMcpServer = () => Promise.reject(new Error('not here'));
  removeMcpServer = () => Promise.resolve();
  setMcpServerEnabled = () => Promise.reject(new Error('not here'));
  trustMcpWorkspace = () => Promise.resolve();
  beginMcpSignIn = () => Promise.reject(new Error('not here'));
  completeMcpSignIn = () => Promise.reject(new Error('not here'));
  cancelMcpSignIn = () => Promise.resolve();
  signOutMcpServer = () => Promise.reject(new Error('not here'));
  setMcpClientSecret = () => Promise.reject(new Error('not here'));
  setMcpServerSecret = () => Promise.reject(new Error('not here'));
  listBackgroundTasks: AgentTransport['listBackgroundTasks'] = () => Promise.resolve([]);
  getBackgroundTaskOutput: AgentTransport['getBackgroundTaskOutput'] = (_t, id) => Promise.resolve({ id, available: false, text: '', truncated: false, outputFile: null });
  stopBackgroundTask: AgentTransport['stopBackgroundTask'] = () => Promise.resolve(true);
  respondBackgroundTask = () => Promise.resolve();
  setBackgroundApprovals = () => Promise.resolve();
  backgroundWaiting: AgentTransport['backgroundWaiting'] = () => Promise.resolve(0);
  continueBackground: AgentTransport['continueBackground'] = () => Promise.resolve(true);
  compactThread = () => Promise.resolve(null);
  listAgentFiles = () => Promise.resolve([]);

  async *subscribe(ref: RunRef, options: SubscribeOptions = {}, signal?: AbortSignal): AsyncIterable<RunEventEnvelope> {
    const run = this.run(ref.id);
    let at = run.events.findIndex((e) => e.seq > (options.afterSeq ?? -1));
    if (at < 0) at = run.events.length;
    for (;;) {
      if (signal?.aborted) return;
      const envelope = run.events[at];
      if (envelope) {
        at += 1;
        yield envelope;
        const data = envelope.params.data as { event?: unknown };
        if (envelope.method === 'lifecycle' && ['completed', 'failed', 'cancelled', 'interrupted'].includes(String(data.event))) return;
        continue;
      }
      if (run.ended) return;
      await new Promise<void>((resolve) => {
        const wake = () => {
          run.wake.delete(wake);
          signal?.removeEventListener('abort', wake);
          resolve();
        };
        run.wake.add(wake);
        signal?.addEventListener('abort', wake, { once: true });
      });
    }
  }

  /** Thread streams stay open until aborted; the test pushes items with `watchPush`. */
  private readonly watchers = new Set<(item: ThreadStreamItem) => void>();
  watchPush(item: ThreadStreamItem): void {
    for (const push of [...this.watchers]) push(item);
  }
  get watching(): number {
    return this.watchers.size;
  }
  async *watchThread(threadId: string, signal?: AbortSignal): AsyncIterable<ThreadStreamItem> {
    this.log('watchThread', threadId);
    const failure = this.watchFailures.shift();
    if (failure !== undefined) throw failure;
    const items: ThreadStreamItem[] = [];
    let wake: (() => void) | null = null;
    const push = (item: ThreadStreamItem) => {
      items.push(item);
      wake?.();
    };
    this.watchers.add(push);
    const onAbort = () => wake?.();
    signal?.addEventListener('abort', onAbort);
    try {
      for (;;) {
        if (signal?.aborted) return;
        const item = items.shift();
        if (item) {
          yield item;
          continue;
        }
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
        wake = null;
      }
    } finally {
      this.watchers.delete(push);
      signal?.removeEventListener('abort', onAbort);
    }
  }

  dispose = () => {
    this.disposed += 1;
    return Promise.resolve();
  };
}

/** Session factories over one scripted transport (for both runtimes). */
export function scriptedFactories(transport: ScriptedTransport): SessionFactories & { opened: Agent[] } {
  const opened: Agent[] = [];
  const load = async (threadId: string): Promise<LoadedTranscript> => {
    await transport.transcriptGate.pass();
    const t = await transport.getTranscript(threadId);
    return { messages: t.messages, status: t.status, hasMoreMessages: t.hasMore, nextBeforeSeq: t.nextBeforeSeq };
  };
  const factory: SessionFactory = {
    runtime: transport.runtime,
    async open(threadId) {
      const workspace = transport.runtime === 'local' ? { local: { cwd: '/work/folder' } } : { cloud: { baseUrl: 'http://service.test/v1', repos: ['org/repo'] } };
      const agent = await Agent.create({ transport, ...(threadId === undefined ? workspace : { threadId }) });
      opened.push(agent);
      return agent;
    },
    loadTranscript: load,
    reloadTranscript: load,
    loadOlder: () => Promise.resolve({ messages: [], hasMore: false, nextBeforeSeq: null }),
    loadArtifacts: () => Promise.resolve([]),
    async with(threadId, work) {
      const agent = await factory.open(threadId);
      try {
        return await work(agent);
      } finally {
        await agent.close();
      }
    },
  };
  return { cloud: factory, local: factory, opened };
}
