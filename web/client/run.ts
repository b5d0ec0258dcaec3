// One run: follows its events, derives typed events and the run's state,
// keeps its transcript, pauses at approval requests and settles its result
// even when the stream breaks.

import { applyEnvelope, MessageAssembler } from './assembler';
import { RunEventDeriver, type RunEvent, type RunInterrupt, type RunResult, type RunState, type TodoItem, type RunProgress } from './deriver';
import { abortableSleep, type Sleep } from './http';
import { NetworkError, StreamExpiredError, UnsupportedOperationError, VantorelleError } from './errors';
import type { RunEventEnvelope, UIMessage } from './messages';
import type { AgentTransport, RespondInput, RetryRunOptions } from './transport';
import type { PullRequestRecord, RunInfo, RunStatus } from './types';
import { isTerminalRunStatus } from './types';

export interface RunSnapshot {
  runId: string;
  status: RunStatus;
  messages: UIMessage[];
  todos: TodoItem[];
  progress: RunProgress | null;
  interrupt: RunInterrupt | null;
  prs: PullRequestRecord[];
  lastSeq: number;
}

export type AutoAnswer = (request: RunInterrupt) => RespondInput | Promise<RespondInput>;

export interface RunContext {
  transport: AgentTransport;
  /** Answers approval requests without asking (the local option canUseTool). */
  autoAnswer?: AutoAnswer;
  /** Called with every envelope before it is applied; awaited. */
  onEvent?: (envelope: RunEventEnvelope) => void | Promise<void>;
  /** For tests: the wait between repump attempts. */
  sleep?: Sleep;
}

export const MAX_REPUMPS = 130;
export const NOT_SUPPORTED = 'not supported by this runtime';

/** The wait before repump attempt n (from 1). */
export const repumpDelay = (attempt: number) => Math.min(250 * 2 ** Math.min(attempt - 1, 5), 5000);

export const stoppedProducing = (runId: string) => new NetworkError(`Run ${runId} stopped producing events while still active`);

type Item = { envelope: RunEventEnvelope } | { event: RunEvent };

interface Reader {
  raw: boolean;
  wake: () => void;
}

export class AgentRun {
  readonly id: string;
  readonly threadId: string;
  private record: RunInfo;
  private readonly deriver: RunEventDeriver;
  private readonly assembler = new MessageAssembler();
  private readonly transport: AgentTransport;
  private readonly context: RunContext;
  private readonly sleep: Sleep;
  private readonly items: Item[] = [];
  private readonly listeners = new Set<(snapshot: RunSnapshot) => void>();
  private readonly readers = new Set<Reader>();
  private waiters: { resolve: (result: RunResult) => void; reject: (error: unknown) => void }[] = [];
  private readonly answered = new Set<string>();
  private sawEvent = false;
  private pumping = false;
  /** Follow again as soon as the current pump ends. */
  private again = false;
  private paused: RunResult | null = null;
  private result: RunResult | null = null;
  private failure: { error: unknown } | null = null;
  private closed = false;
  /** A cancel was taken: the run no longer waits for an answer, only for its end. */
  private cancelled = false;
  private resumePending = false;
  private repumps = 0;
  private repumpTimer: AbortController | null = null;
  private subscription: AbortController | null = null;

  constructor(record: RunInfo, context: RunContext) {
    this.id = record.id;
    this.threadId = record.threadId;
    this.record = record;
    this.context = context;
    this.transport = context.transport;
    this.sleep = context.sleep ?? abortableSleep;
    this.deriver = new RunEventDeriver(record.id, record.threadId);
    this.assembler.beginRun(record.id);
  }

  get status(): RunStatus {
    return this.result?.status ?? (this.sawEvent ? this.deriver.state.status : this.record.status);
  }

  get state(): Readonly<RunState> {
    return this.deriver.state;
  }

  snapshot(): RunSnapshot {
    const state = this.deriver.state;
    return {
      runId: this.id,
      status: this.status,
      messages: this.assembler.getMessages(),
      todos: state.todos,
      progress: state.progress,
      interrupt: state.interrupt,
      prs: state.prs,
      lastSeq: state.lastSeq,
    };
  }

  /** Called with a snapshot after every applied envelope; starts following the run. */
  subscribe(listener: (snapshot: RunSnapshot) => void): () => void {
    this.listeners.add(listener);
    this.pump();
    return () => this.listeners.delete(listener);
  }

  /** The run's typed events (or raw envelopes), from its start and then live. */
  stream(options: { raw: true; signal?: AbortSignal }): AsyncGenerator<RunEventEnvelope>;
  stream(options?: { raw?: false; signal?: AbortSignal }): AsyncGenerator<RunEvent>;
  async *stream(options: { raw?: boolean; signal?: AbortSignal } = {}): AsyncGenerator<RunEvent | RunEventEnvelope> {
    const raw = options.raw === true;
    const signal = options.signal;
    let wake: () => void = () => {};
    const reader: Reader = { raw, wake: () => wake() };
    this.readers.add(reader);
    const onAbort = () => reader.wake();
    signal?.addEventListener('abort', onAbort, { once: true });
    this.pump();
    let at = 0;
    try {
      for (;;) {
        if (signal?.aborted || this.closed) return;
        const item = this.items[at];
        if (item) {
          at += 1;
          if (raw && 'envelope' in item) yield item.envelope;
          else if (!raw && 'event' in item) yield item.event;
          continue;
        }
        if (this.failure) throw this.failure.error;
        if (this.result) return;
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
      }
    } finally {
      signal?.removeEventListener('abort', onAbort);
      this.readers.delete(reader);
    }
  }

  /** The run's result; an interrupted result while it waits for an answer. */
  wait(): Promise<RunResult> {
    if (this.result) return Promise.resolve(this.result);
    if (this.failure) return Promise.reject(this.failure.error);
    if (this.paused) return Promise.resolve(this.paused);
    const promise = new Promise<RunResult>((resolve, reject) => this.waiters.push({ resolve, reject }));
    this.pump();
    return promise;
  }

  supports(operation: string): boolean {
    return this.transport.capabilities.operations.includes(operation);
  }

  unsupportedReason(operation: string): string {
    return this.transport.capabilities.unsupportedReasons[operation] ?? NOT_SUPPORTED;
  }

  private need(operation: string, name: string = operation): void {
    if (!this.supports(operation)) throw new UnsupportedOperationError(name, this.unsupportedReason(operation));
  }

  /**
   * Cancels the run. A run paused at an approval is then followed to its end: a record that still
   * reads "interrupted" (the service has not ended it yet) is asked again, never waited on.
   */
  async cancel(): Promise<void> {
    this.need('cancel');
    await this.transport.cancelRun(this.threadId, this.id);
    this.cancelled = true;
    if (this.paused) {
      this.paused = null;
      await this.settleFromService();
    }
  }

  /** Answers the pending approval request and goes on following the run. */
  async respond(decision: RespondInput | 'approve' | 'reject'): Promise<void> {
    this.need('respond');
    const interruptId = this.deriver.state.interrupt?.interruptId;
    const response: RespondInput = typeof decision === 'string' ? { decision } : decision;
    const withId = interruptId !== undefined && response.interruptId === undefined ? { ...response, interruptId } : response;
    try {
      await this.transport.respond(this.threadId, this.id, withId);
    } catch (error) {
      if (this.transport.runtime === 'local' && error instanceof VantorelleError && error.status === 409) {
        this.paused = null;
        this.followAgain();
      }
      throw error;
    }
    if (interruptId !== undefined) this.answered.add(interruptId);
    this.resumePending = true;
    this.paused = null;
    this.followAgain();
  }

  /** The run started again; it is followed once it is read (wait, subscribe, stream). */
  async retry(options?: RetryRunOptions): Promise<AgentRun> {
    this.need('retry');
    const record = await this.transport.retryRun(this.threadId, this.id, options);
    return new AgentRun(record, this.context);
  }

  prepareRerun() {
    this.need('retry', 'prepareRerun');
    return this.transport.prepareRerun(this.threadId, this.id);
  }

  submitPrMetadata(metadata: Record<string, unknown>) {
    return this.transport.submitPrMetadata(this.threadId, this.id, metadata);
  }

  listArtifacts() {
    this.need('artifacts', 'listArtifacts');
    return this.transport.listArtifacts(this.threadId, this.id);
  }

  /** Stops following the run; waiters are left as they are. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.subscription?.abort();
    this.repumpTimer?.abort();
    this.wakeReaders();
  }

  // -------------------------------------------------------------------------
  // Pumping

  /** Follows the run unless it already is followed, finished, failed, paused or closed. */
  pump(): void {
    if (this.pumping || this.result || this.failure || this.paused || this.closed) return;
    this.pumping = true;
    this.repumpTimer?.abort();
    this.repumpTimer = null;
    void this.follow().finally(() => {
      this.pumping = false;
      if (this.again) {
        this.again = false;
        this.pump();
      }
    });
  }

  private async follow(): Promise<void> {
    if (!this.sawEvent && isTerminalRunStatus(this.record.status)) {
      await this.settleFromService();
      return;
    }
    const controller = new AbortController();
    this.subscription = controller;
    try {
      for await (const envelope of this.transport.subscribe(this.record, { afterSeq: this.deriver.state.lastSeq }, controller.signal)) {
        if (this.closed) return;
        if (envelope.seq <= this.deriver.state.lastSeq) continue;
        await this.context.onEvent?.(envelope);
        const terminal = this.apply(envelope);
        if (terminal) {
          await this.terminal();
          return;
        }
      }
    } catch (error) {
      if (this.closed) return;
      if (error instanceof StreamExpiredError) {
        await this.settleFromService();
        return;
      }
      this.fail(error);
      return;
    } finally {
      if (this.subscription === controller) this.subscription = null;
      controller.abort();
    }
    if (this.closed) return;
    await this.settleFromService();
  }

  /** Applies one envelope; true when it ends the run's stream. */
  private apply(envelope: RunEventEnvelope): boolean {
    if (envelope.seq <= this.deriver.state.lastSeq) return false;
    this.sawEvent = true;
    const derived = this.deriver.push(envelope);
    this.items.push({ envelope });
    applyEnvelope(this.assembler, envelope, this.id);
    for (const event of derived.events) this.items.push({ event });
    this.repumps = 0;
    if (this.resumePending && this.resumes(envelope)) this.resumePending = false;
    this.notify();
    return derived.terminal;
  }

  /** A resumed segment: a root lifecycle started/running, or a new unanswered request. */
  private resumes(envelope: RunEventEnvelope): boolean {
    const data = envelope.params.data as { event?: unknown; interruptId?: unknown };
    const root = !envelope.params.namespace[0]?.startsWith('tools:');
    if (envelope.method === 'lifecycle' && root) return data.event === 'started' || data.event === 'running';
    if (envelope.method === 'input' && data.event === 'input.requested') return typeof data.interruptId === 'string' && !this.answered.has(data.interruptId);
    return false;
  }

  private async terminal(): Promise<void> {
    const status = this.deriver.state.status;
    if (status === 'interrupted') {
      await this.interrupted();
      return;
    }
    let record: RunInfo | undefined;
    let final = status;
    if (status === 'failed') {
      record = await this.transport.getRun(this.threadId, this.id).catch(() => undefined);
      if (record && (record.status === 'cancelled' || record.status === 'expired')) final = record.status;
    }
    this.complete(final, record);
  }

  private async interrupted(): Promise<void> {
    const interrupt = this.deriver.state.interrupt;
    // A cancelled run is not answered any more: its end is still to come.
    if (this.cancelled || (interrupt && this.answered.has(interrupt.interruptId))) {
      this.scheduleRepump();
      return;
    }
    const autoAnswer = this.context.autoAnswer;
    if (interrupt && autoAnswer) {
      await this.answerAutomatically(interrupt, autoAnswer);
      return;
    }
    if (this.transport.runtime === 'local') {
      this.resubscribe();
      return;
    }
    this.pause();
  }

  private async answerAutomatically(interrupt: RunInterrupt, autoAnswer: AutoAnswer): Promise<void> {
    try {
      const answer = await autoAnswer(interrupt);
      await this.transport.respond(this.threadId, this.id, { ...answer, interruptId: interrupt.interruptId });
      this.answered.add(interrupt.interruptId);
      this.resumePending = true;
      this.resubscribe();
    } catch (error) {
      this.fail(error);
    }
  }

  /** Follows the run again at once, after this pump has ended. */
  private resubscribe(): void {
    this.again = true;
  }

  /**
   * Follows the run now, or once the pump under way has ended: a pump that is
   * finishing (it has just paused the run, say) would not look again on its own.
   */
  private followAgain(): void {
    if (this.pumping) this.again = true;
    else this.pump();
  }

  private pause(): void {
    this.paused = this.resultOf('interrupted');
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.resolve(this.paused);
    this.notify();
  }

  /** The stream ended without saying how the run ended: ask the service. */
  private async settleFromService(): Promise<void> {
    let record: RunInfo;
    try {
      record = await this.transport.getRun(this.threadId, this.id);
    } catch (error) {
      if (this.closed) return;
      if (error instanceof VantorelleError && !error.retryable) this.fail(error);
      else this.scheduleRepump();
      return;
    }
    if (this.closed) return;
    this.record = record;
    if (record.status === 'interrupted' && !this.resumePending && !this.cancelled) {
      const interrupt = this.deriver.state.interrupt;
      const autoAnswer = this.context.autoAnswer;
      if (interrupt && autoAnswer && !this.answered.has(interrupt.interruptId)) await this.answerAutomatically(interrupt, autoAnswer);
      else this.pause();
      return;
    }
    if (!isTerminalRunStatus(record.status)) {
      this.scheduleRepump();
      return;
    }
    this.complete(record.status, record);
  }

  private scheduleRepump(): void {
    if (this.closed || this.result || this.failure) return;
    this.repumps += 1;
    if (this.repumps > MAX_REPUMPS) {
      this.fail(stoppedProducing(this.id));
      return;
    }
    const timer = new AbortController();
    this.repumpTimer = timer;
    this.sleep(repumpDelay(this.repumps), timer.signal).then(
      () => {
        if (this.repumpTimer !== timer) return;
        this.repumpTimer = null;
        this.followAgain();
      },
      () => undefined,
    );
  }

  private resultOf(status: RunStatus, record?: RunInfo): RunResult {
    const state = this.deriver.state;
    const source = record ?? this.record;
    const created = Date.parse(source.createdAt);
    const ended = source.completedAt ? Date.parse(source.completedAt) : Date.now();
    return {
      id: this.id,
      threadId: this.threadId,
      status,
      text: state.finalText,
      error: state.error ?? source.error ?? null,
      usage: state.usage,
      prs: state.prs.length > 0 ? state.prs : source.prs,
      durationMs: Number.isNaN(created) ? null : Math.max(0, (Number.isNaN(ended) ? Date.now() : ended) - created),
    };
  }

  private complete(status: RunStatus, record?: RunInfo): void {
    if (this.result) return;
    if (record) this.record = record;
    this.result = this.resultOf(status, record);
    const base = { runId: this.id, threadId: this.threadId, seq: this.deriver.state.lastSeq, namespace: [] };
    this.items.push({ event: { ...base, type: 'done', result: this.result } });
    this.notify();
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.resolve(this.result);
  }

  private fail(error: unknown): void {
    if (this.closed || this.result || this.failure) return;
    this.failure = { error };
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.reject(error);
    this.wakeReaders();
  }

  private notify(): void {
    this.wakeReaders();
    if (this.listeners.size === 0) return;
    const snapshot = this.snapshot();
    for (const listener of [...this.listeners]) listener(snapshot);
  }

  private wakeReaders(): void {
    for (const reader of this.readers) reader.wake();
  }
}
