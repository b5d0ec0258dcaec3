// The chat session: one task's conversation as a state machine. It loads the
// transcript, sends messages as runs, follows the active run and runs started
// elsewhere, answers approvals, cancels, retries and replays, queues messages
// typed while a run is busy, and publishes the transcript for the view.
//
// It is made of parts, each owning its own flags: the transcript window
// (`transcriptWindow.ts`), the run driver (`runDriver.ts`, with sending in
// `runSend.ts` and routing in `runRouting.ts`), the queue
// (`sessionQueue.ts`), approvals (`sessionApprovals.ts`), opening a thread
// (`threadOpen.ts`) and the thread watch (`threadWatch.ts`). Everything runs
// on the page's one thread; the generations of `SessionContext` order it.

import type { SubmitInput } from './runRequest';
import { RunDriver } from './runDriver';
import { EventRouter } from './runRouting';
import { RunSender } from './runSend';
import { SessionApprovals } from './sessionApprovals';
import { SessionQueue } from './sessionQueue';
import { INITIAL_STATE, SessionContext, type ApprovalResponse, type ChatSessionCallbacks, type ChatSessionOptions, type ChatSessionState, type SubmitOptions } from './sessionState';
import { openThread } from './threadOpen';
import { ThreadWatch } from './threadWatch';
import { TranscriptWindow } from './transcriptWindow';

export { MAX_QUEUED } from './sessionQueue';
export { BUSY_RETRY_DELAYS_MS } from './runSend';
export { WATCH_BUSY_POLL_MS, WATCH_RETRY_FIRST_MS, WATCH_RETRY_MAX_MS } from './threadWatch';
export { MAX_RUN_PAGES, RUN_PAGE_SIZE } from './threadOpen';
export type {
  ApprovalResponse,
  ChatSessionCallbacks,
  ChatSessionOptions,
  ChatSessionState,
  ConnectionState,
  CustomEvent,
  PullRequestState,
  QueuedMessage,
  SessionInterrupt,
  SessionRunStatus,
  SubmitOptions,
  UploadFile,
} from './sessionState';

export class ChatSession {
  private readonly ctx: SessionContext;
  private readonly window: TranscriptWindow;
  private readonly queue: SessionQueue;
  private readonly approvals: SessionApprovals;
  private readonly driver: RunDriver;
  private readonly sender: RunSender;
  private readonly watch: ThreadWatch;

  /** The thread id last given by the caller. */
  private optionThreadId: string | null = null;
  /** The thread this session created while sending, and whether its first run was announced. */
  private createdThreadId: string | null = null;
  private announcedThreadId: string | null = null;
  /** Ends with the thread: its loads and its watch stop. */
  private threadAbort: AbortController | null = null;
  private active = false;
  private readonly onVisibility = () => this.watch.visibilityChanged();

  constructor(options: ChatSessionOptions) {
    const ctx = new SessionContext(options);
    this.ctx = ctx;
    this.window = new TranscriptWindow(ctx);
    this.queue = new SessionQueue(ctx);
    this.approvals = new SessionApprovals(ctx);
    const router = new EventRouter(ctx, () => this.driver.runId);
    this.driver = new RunDriver(ctx, {
      window: this.window,
      queue: this.queue,
      router,
      approvals: this.approvals,
      sendQueued: (item) => void this.sender.send(item.input, item.options, true),
      threadSignal: () => this.threadAbort?.signal,
    });
    this.approvals.bind(this.driver);
    this.sender = new RunSender(ctx, this.driver, this.queue, {
      created: (threadId) => {
        this.createdThreadId = threadId;
        ctx.update({ threadId });
      },
      announce: (threadId) => {
        // The thread this session created is announced with its first run, or when the send that
        // created it was stopped (a first send that failed after creating it leaves that to the next one).
        if (threadId !== this.createdThreadId || this.announcedThreadId === threadId) return;
        this.announcedThreadId = threadId;
        ctx.options.onThreadId?.(threadId);
        if (this.threadAbort === null) {
          const abort = new AbortController();
          this.threadAbort = abort;
          void this.watch.watch(threadId, true, abort.signal);
        }
      },
    });
    this.watch = new ThreadWatch(ctx, this.driver, router);
  }

  // -------------------------------------------------------------------------
  // Store

  getState = (): ChatSessionState => this.ctx.state;

  subscribe = (listener: () => void): (() => void) => this.ctx.subscribe(listener);

  /** Replaces the callbacks (the hook passes its latest ones on every render). */
  setCallbacks(callbacks: ChatSessionCallbacks): void {
    this.ctx.options = { ...this.ctx.options, ...callbacks };
  }

  // -------------------------------------------------------------------------
  // Life

  /** Starts listening to the page's visibility. */
  activate(): void {
    if (this.active) return;
    this.active = true;
    this.ctx.options.document?.addEventListener('visibilitychange', this.onVisibility);
  }

  /** Stops everything: loads, the watch, the run and the agent. The session can be activated again. */
  deactivate(): void {
    if (!this.active) return;
    this.active = false;
    this.ctx.options.document?.removeEventListener('visibilitychange', this.onVisibility);
    this.optionThreadId = null;
    this.createdThreadId = null;
    this.announcedThreadId = null;
    this.leaveThread();
    this.ctx.publisher.cancel();
  }

  /** Raises both generations and lets go of the thread's run, agent, loads and queue. */
  private leaveThread(): void {
    this.ctx.threadGen += 1;
    this.ctx.runGen += 1;
    this.queue.clear();
    this.threadAbort?.abort();
    this.threadAbort = null;
    this.window.reset();
    this.driver.reset();
  }

  // -------------------------------------------------------------------------
  // Thread change

  /** The caller's thread id changed. */
  setThreadId(threadId: string | null): void {
    if (threadId === this.optionThreadId) return;
    const previous = this.optionThreadId;
    this.optionThreadId = threadId;
    // The thread this session has just created while sending: only its id is taken.
    if (previous === null && threadId !== null && threadId === this.createdThreadId && this.ctx.state.threadId === threadId) return;
    this.changeThread(threadId);
  }

  private changeThread(threadId: string | null): void {
    const ctx = this.ctx;
    this.leaveThread();
    this.createdThreadId = null;
    this.announcedThreadId = null;
    ctx.assembler.clear();
    ctx.publisher.cancel();
    ctx.update({ ...INITIAL_STATE, threadId, messages: ctx.assembler.getMessages() });
    if (threadId === null) return;
    const abort = new AbortController();
    this.threadAbort = abort;
    void openThread(ctx, this.window, this.driver, threadId, ctx.runGen, abort.signal);
    void this.watch.watch(threadId, false, abort.signal);
  }

  /**
   * Opens the thread again as opening the task does ("Try again" on a conversation that could
   * not be loaded): the state starts afresh, a busy thread's run is followed, and a failure is
   * the session's error again.
   */
  reopenThread(): void {
    const threadId = this.ctx.state.threadId;
    if (threadId !== null) this.changeThread(threadId);
  }

  // -------------------------------------------------------------------------
  // Sending and the queue

  submit(input: SubmitInput, options: SubmitOptions = {}): Promise<void> {
    if (this.ctx.state.isBusy) {
      this.queue.push(input, options);
      return Promise.resolve();
    }
    return this.sender.send(input, options, false);
  }

  removeQueued(id: string): void {
    this.queue.remove(id);
  }

  // -------------------------------------------------------------------------
  // Cancel and approvals

  cancel(): Promise<void> {
    return this.driver.cancel();
  }

  /** Cancel with failures ignored. */
  stop(): Promise<void> {
    return this.cancel().catch(() => undefined);
  }

  resumeAndStream(runId: string, response: ApprovalResponse): Promise<void> {
    return this.approvals.resumeAndStream(runId, response);
  }

  resolveInterrupt(interruptId: string, decision: string, reason?: string): void {
    this.approvals.resolveInterrupt(interruptId, decision, reason);
  }

  reopenInterrupt(interruptId: string): void {
    this.approvals.reopenInterrupt(interruptId);
  }

  appendPartToLastAIMessage(part: Parameters<SessionApprovals['appendPartToLastAIMessage']>[0]): void {
    this.approvals.appendPartToLastAIMessage(part);
  }

  // -------------------------------------------------------------------------
  // Joining, retrying, replaying

  joinStream(runId: string, options: { keepMessages?: boolean } = {}): Promise<void> {
    return this.driver.joinStream(runId, options);
  }

  startFixRun(runId: string): Promise<void> {
    return this.joinStream(runId, { keepMessages: true });
  }

  retryRun(runId: string, options: { model?: string } = {}): Promise<void> {
    return this.driver.retryRun(runId, options);
  }

  prepareRerun(runId: string) {
    return this.driver.prepareRerun(runId);
  }

  // -------------------------------------------------------------------------
  // The transcript window

  /** The newest page again, in place of what is loaded (unless a run starts meanwhile). */
  async reloadThread(): Promise<void> {
    const threadId = this.ctx.state.threadId;
    if (!threadId) return;
    const threadGen = this.ctx.threadGen;
    const runGen = this.ctx.runGen;
    await this.window.reload(threadId, () => threadGen === this.ctx.threadGen && runGen === this.ctx.runGen);
  }

  /** The page before the oldest loaded message (one load at a time; a Stop does not end it). */
  async loadOlderMessages(): Promise<void> {
    const threadId = this.ctx.state.threadId;
    if (!threadId) return;
    await this.window.loadOlder(threadId, this.threadAbort?.signal);
  }
}
