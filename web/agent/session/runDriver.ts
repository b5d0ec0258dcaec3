// The run driver: the followed run from its attach to its end. It attaches a
// run (sent here, started elsewhere, replayed, retried), waits for its
// result, settles its end (the error, the transcript read back, the next
// queued message) and cancels it. It owns isLoading, isCancelling, runId and
// runStatus; whichever step raises the run generation takes them over.

import type { Agent } from '../../client/agent';
import { VantorelleError } from '../../client/errors';
import { parseBillingNotice } from '../../client/records';
import { AgentRun } from '../../client/run';
import type { RunInfo } from '../../client/types';
import { asError, RUN_CANCELLED, RUN_FAILED, toSessionError, type SessionError } from './errors';
import type { EventRouter } from './runRouting';
import type { QueueItem, SessionQueue } from './sessionQueue';
import { closeQuietly, type ChatSessionState, type SessionContext } from './sessionState';
import type { TranscriptWindow } from './transcriptWindow';
import type { StopsApprovals } from './sessionApprovals';

export interface RunDriverParts {
  window: TranscriptWindow;
  queue: SessionQueue;
  router: EventRouter;
  approvals: StopsApprovals;
  /** Sends a message that comes out of the queue. */
  sendQueued(item: QueueItem): void;
  /** The signal that ends with the thread (loads of the thread stop with it). */
  threadSignal(): AbortSignal | undefined;
}

export class RunDriver {
  private agent: Agent | null = null;
  /** The run a follow is waiting on. */
  private waitingOn: AgentRun | null = null;
  /** A cancel asked for before the run it is for exists (the run is cancelled once it attaches). */
  private cancelRequested = false;
  /** Rises whenever the thread is left: what ends after that belongs to no thread shown. */
  private threadEpoch = 0;

  // The marks the session's `isBusy` is derived from beside its state: each change publishes it.
  #run: AgentRun | null = null;
  #following = false;
  #ending: AgentRun | null = null;
  #cancellingRunId: string | null = null;

  constructor(
    private readonly ctx: SessionContext,
    private readonly parts: RunDriverParts,
  ) {
    ctx.busyOf = (state) => this.busyIn(state);
  }

  /** The run followed last; `following` while it has not ended. */
  private get run(): AgentRun | null {
    return this.#run;
  }
  private set run(run: AgentRun | null) {
    this.#run = run;
    this.ctx.refreshBusy();
  }
  private get following(): boolean {
    return this.#following;
  }
  private set following(following: boolean) {
    this.#following = following;
    this.ctx.refreshBusy();
  }
  /** The run whose end is being settled (the transcript read back, the queue's next message sent). */
  private get ending(): AgentRun | null {
    return this.#ending;
  }
  private set ending(run: AgentRun | null) {
    this.#ending = run;
    this.ctx.refreshBusy();
  }
  /** The run being cancelled, from the Stop until the run has ended (its cancel answered or not). */
  private get cancellingRunId(): string | null {
    return this.#cancellingRunId;
  }
  private set cancellingRunId(runId: string | null) {
    this.#cancellingRunId = runId;
    this.ctx.refreshBusy();
  }

  /**
   * Loading, a followed run paused at an approval or being cancelled (until it has ended, which
   * may come well after its cancel was answered), or a run's end being settled (what is sent then
   * goes behind the messages queued before it). The session publishes it as `isBusy`.
   */
  private busyIn(state: ChatSessionState): boolean {
    return state.isLoading || (this.following && (state.interrupt !== undefined || this.stopping(this.run))) || this.ending !== null;
  }

  /** Whether the run is being cancelled (a Stop of it has been sent, and it has not ended). */
  private stopping(run: AgentRun | null): boolean {
    return run !== null && this.cancellingRunId === run.id;
  }

  /** Whether a run is followed, or one's end is being settled. */
  get engaged(): boolean {
    return this.following || this.ending !== null;
  }

  /** The run followed now, if any. */
  followedRun(): AgentRun | null {
    return this.following ? this.run : null;
  }

  /** The id of the run followed last (its end may still be settling). */
  get runId(): string | undefined {
    return this.run?.id;
  }

  /** Whether a cancel came before the run it is for. */
  get cancelPending(): boolean {
    return this.cancelRequested;
  }

  /** Forgets a cancel asked for before its run (a new send, or no run to cancel after all). */
  dropCancelRequest(): void {
    this.cancelRequested = false;
  }

  /** Lets go of the run and its agent. */
  detach(): void {
    this.run?.close();
    this.run = null;
    this.following = false;
    const agent = this.agent;
    this.agent = null;
    closeQuietly(agent);
  }

  /** Forgets everything about runs (the thread is left). */
  reset(): void {
    this.threadEpoch += 1;
    this.cancelRequested = false;
    this.cancellingRunId = null;
    this.ending = null;
    this.detach();
  }

  /**
   * A run handle whose envelopes the session routes while `gen` is current (`gen` may be read
   * late: a retry knows its generation only once the run it starts is in hand).
   */
  newRun(agent: Agent, record: RunInfo, gen: number | (() => number)): AgentRun {
    const genOf = typeof gen === 'number' ? () => gen : gen;
    return new AgentRun(record, { transport: agent.transport, onEvent: (envelope) => this.parts.router.route(envelope, genOf(), record.id) });
  }

  /** The record of a run of the agent's thread (a run of another thread is not found). */
  async recordOf(agent: Agent, runId: string): Promise<RunInfo> {
    const record = await agent.transport.getRun(agent.threadId, runId);
    if (record.threadId !== agent.threadId) {
      throw new VantorelleError(`Run ${runId} does not belong to thread ${agent.threadId}`, { code: 'not_found', status: 404 });
    }
    return record;
  }

  async runOf(agent: Agent, runId: string, gen: number | (() => number)): Promise<AgentRun> {
    return this.newRun(agent, await this.recordOf(agent, runId), gen);
  }

  /** Replays a run found running (its events from the first) below its request, and follows it. */
  replay(agent: Agent, record: RunInfo, patch: Partial<ChatSessionState> = {}): void {
    const gen = ++this.ctx.runGen;
    this.ctx.assembler.beginRunReplay(record.id);
    this.ctx.publish();
    this.ctx.update({ isLoading: true, ...patch });
    this.attach(agent, this.newRun(agent, record, gen), gen);
  }

  attach(agent: Agent, run: AgentRun, gen: number): void {
    if (this.agent && this.agent !== agent) closeQuietly(this.agent);
    if (this.run && this.run !== run) this.run.close();
    this.agent = agent;
    this.run = run;
    this.following = true;
    this.ctx.update({ runId: run.id, runStatus: run.status });
    if (this.cancelRequested) {
      this.cancelRequested = false;
      this.cancellingRunId = run.id;
      run.cancel().catch((error: unknown) => {
        if (this.cancellingRunId === run.id) this.cancellingRunId = null;
        this.ctx.options.onError?.(error);
      });
    }
    void this.follow(run, gen);
  }

  /** Waits for the run's result and settles it; one wait per run at a time. */
  async follow(run: AgentRun, gen: number): Promise<void> {
    if (this.waitingOn === run) return;
    this.waitingOn = run;
    const current = () => gen === this.ctx.runGen && run === this.run;
    let result;
    try {
      result = await run.wait();
    } catch (error) {
      if (this.waitingOn === run) this.waitingOn = null;
      if (current()) this.failed(run, error);
      return;
    }
    if (this.waitingOn === run) this.waitingOn = null;
    if (!current()) return;
    this.ctx.publisher.flush();
    if (result.status === 'interrupted') {
      this.ctx.update({ isLoading: false, runStatus: 'interrupted' });
      return;
    }
    this.following = false;
    const cancelled = this.cancellingRunId === run.id;
    this.cancellingRunId = null;
    const patch: Partial<ChatSessionState> = { isLoading: false, runStatus: result.status, interrupt: undefined };
    let failure: SessionError | null = null;
    if (!cancelled) {
      if (result.status === 'completed') {
        patch.error = null;
      } else {
        const error = result.error as (typeof result.error & { billing?: unknown }) | null;
        const billing = error?.billing === undefined ? undefined : parseBillingNotice(error.billing);
        failure = {
          message: result.status === 'cancelled' ? RUN_CANCELLED : error?.message || RUN_FAILED,
          ...(error?.code ? { code: error.code } : {}),
          ...(billing ? { billing } : {}),
        };
        patch.error = failure;
      }
    }
    this.ctx.update(patch);
    if (failure) this.ctx.options.onError?.(asError(failure));
    const epoch = this.threadEpoch;
    await this.settleEnd(run, () => gen === this.ctx.runGen);
    // The run's end is told whatever came meanwhile, unless the thread was left or a newer run
    // is under way by now (its own end tells the task's state).
    const superseded = !current() && this.ctx.state.isLoading;
    if (result.status === 'completed' && !cancelled && epoch === this.threadEpoch && !superseded) this.ctx.options.onFinish?.();
    if (current()) this.next();
  }

  /** A run whose wait failed: cancelled when that was asked for, else the session's error. */
  private failed(run: AgentRun, error: unknown): void {
    this.following = false;
    this.ctx.publisher.flush();
    if (this.cancellingRunId === run.id) {
      this.cancellingRunId = null;
      this.ctx.update({ runStatus: 'cancelled', isLoading: false });
      this.next();
      return;
    }
    this.parts.queue.clear();
    this.ctx.update({ runStatus: 'failed', isLoading: false, error: toSessionError(error) });
    this.ctx.options.onError?.(error);
  }

  /** The transcript read back after `run` ended (or after a run that ended elsewhere). */
  async settleEnd(run: AgentRun | null, stillWanted: () => boolean): Promise<void> {
    const threadId = this.ctx.state.threadId;
    if (!threadId) return;
    const threadGen = this.ctx.threadGen;
    if (run) this.ending = run;
    try {
      await this.parts.window.reloadAfterRun(threadId, () => stillWanted() && threadGen === this.ctx.threadGen, this.parts.threadSignal());
    } finally {
      if (run && this.ending === run) this.ending = null;
    }
  }

  /** Sends the next queued message of the current generation. */
  next(): void {
    const item = this.parts.queue.take();
    if (item) this.parts.sendQueued(item);
  }

  // -------------------------------------------------------------------------
  // Cancel

  async cancel(): Promise<void> {
    const ctx = this.ctx;
    const run = this.followedRun();
    // Nothing more to stop: the run is being cancelled already (a second Stop while it winds
    // down leaves the first one's cancel to stand), or it has ended and only its end is settled.
    if (this.stopping(run) || (!run && !ctx.state.isLoading && this.ending !== null)) return;
    ctx.threadGen += 1;
    this.parts.queue.retag();
    if (!run) {
      if (ctx.state.isLoading) this.cancelRequested = true;
      ctx.update({ isLoading: false, error: { message: RUN_CANCELLED } });
      if (!this.cancelRequested) this.next();
      return;
    }
    this.cancellingRunId = run.id;
    const before = { isLoading: ctx.state.isLoading, error: ctx.state.error };
    const paused = this.parts.approvals.stopPaused();
    ctx.update({ isCancelling: true, isLoading: false, error: { message: RUN_CANCELLED } });
    try {
      await run.cancel();
    } catch (error) {
      if (this.cancellingRunId === run.id) this.cancellingRunId = null;
      // Put back what the cancel took away, unless the session has moved on to another run.
      if (run === this.run) {
        if (paused) this.parts.approvals.restorePaused(paused);
        ctx.update({ isLoading: before.isLoading, error: before.error });
      }
      ctx.options.onError?.(error);
      throw error;
    } finally {
      ctx.update({ isCancelling: false });
    }
    if (paused && run === this.run) void this.follow(run, ctx.runGen);
  }

  // -------------------------------------------------------------------------
  // Joining and retrying

  /** Whether a run is followed or being started (what a failed join or retry leaves alone). */
  private get live(): boolean {
    return this.following || this.ctx.state.isLoading;
  }

  /**
   * Follows a run of the thread, replayed from its first event. It takes the run generation only
   * once the run is in hand: a join that fails leaves the run followed meanwhile as it is.
   */
  async joinStream(runId: string, options: { keepMessages?: boolean } = {}): Promise<void> {
    const ctx = this.ctx;
    const threadId = ctx.state.threadId;
    if (!threadId) return;
    const seen = ctx.runGen;
    const current = () => seen === ctx.runGen;
    let agent: Agent | null = null;
    try {
      agent = await ctx.factoryOf(threadId).open(threadId);
      const record = await this.recordOf(agent, runId);
      if (!current()) return;
      if (!options.keepMessages) ctx.assembler.clear();
      this.replay(agent, record);
      agent = null;
    } catch (error) {
      if (!current()) return;
      if (!this.live) ctx.update({ error: toSessionError(error) });
      ctx.options.onError?.(error);
    } finally {
      // An agent not handed to a run (a stale join, a failed one) is closed here.
      closeQuietly(agent);
    }
  }

  /**
   * Starts a finished run again and follows the new run. Like a join, it takes the run
   * generation only once the new run is in hand; a retry refused (a run is active, say) leaves
   * the followed run and the session's error alone, and is reported and rethrown.
   */
  async retryRun(runId: string, options: { model?: string } = {}): Promise<void> {
    const ctx = this.ctx;
    const threadId = ctx.state.threadId;
    if (!threadId) throw new Error('No thread to retry in');
    const seen = ctx.runGen;
    const current = () => seen === ctx.runGen;
    // No generation routes the new run's envelopes until it is taken (it is not followed before).
    let gen = -1;
    let agent: Agent | null = null;
    try {
      agent = await ctx.factoryOf(threadId).open(threadId);
      const previous = await this.runOf(agent, runId, () => gen);
      const run = await previous.retry(options.model === undefined ? undefined : { model: options.model });
      if (!current()) {
        run.close();
        return;
      }
      gen = ++ctx.runGen;
      ctx.assembler.resumeRun(run.id);
      ctx.publish();
      ctx.update({ isLoading: true, error: null });
      this.attach(agent, run, gen);
      agent = null;
    } catch (error) {
      if (current() && !this.live) ctx.update({ error: toSessionError(error) });
      ctx.options.onError?.(error);
      throw error;
    } finally {
      closeQuietly(agent);
    }
  }

  async prepareRerun(runId: string) {
    const threadId = this.ctx.state.threadId;
    if (!threadId) throw new Error('No thread to prepare rerun in');
    return this.ctx.factoryOf(threadId).with(threadId, async (agent) => (await this.runOf(agent, runId, this.ctx.runGen)).prepareRerun());
  }
}
