// The chat session: one task's conversation as a state machine. It loads the
// transcript, sends messages as runs, follows the active run and runs started
// elsewhere, answers approvals, cancels, retries and replays, queues messages
// typed while a run is busy, and publishes the transcript for the view.
//
// Everything runs on the page's one thread; order comes from two generations.
// The thread generation rises with a thread change and with cancel, the run
// generation with every send, join, retry and attach. An await that returns
// into an older generation does nothing but close what it opened.

import type { Agent } from '../../client/agent';
import { customEventName } from '../../client/assembler';
import type { TodoItem } from '../../client/deriver';
import { todoItems } from '../../client/deriver';
import { AgentBusyError, UnsupportedOperationError, VantorelleError } from '../../client/errors';
import type { Attachment, ErrorPart, RunEventEnvelope, StoredMessage, UIMessage } from '../../client/messages';
import { parseBackgroundNotices, parseBillingNotice } from '../../client/records';
import { AgentRun } from '../../client/run';
import type { HitlSetting, RespondInput, StartRunInput } from '../../client/transport';
import type { RunInfo, RunStatus, ThreadStatus } from '../../client/types';
import { isTerminalRunStatus } from '../../client/types';
import { normaliseRole } from '../../client/uiMessages';
import { ChatMessageAssembler, toChatUIMessages } from './assembler';
import { asError, ResumeNotSentError, RUN_CANCELLED, RUN_FAILED, toSessionError, type SessionError } from './errors';
import { factoryForNew, factoryForThread, type SessionFactories, type SessionFactory } from './factories';
import { Publisher } from './publisher';
import { contentText, lastHumanMessage, toRunRequest, type RunRequest, type SubmitInput } from './runRequest';
import { isObject, type Json, textOf } from '../../shell';

export const MAX_QUEUED = 5;
/** Waits before sending a queued message again after "agent_busy". */
export const BUSY_RETRY_DELAYS_MS = [500, 1000, 2000, 4000] as const;
export const WATCH_RETRY_FIRST_MS = 1000;
export const WATCH_RETRY_MAX_MS = 15_000;
export const WATCH_BUSY_POLL_MS = 250;
export const RUN_PAGE_SIZE = 50;
export const MAX_RUN_PAGES = 10;

export interface SessionInterrupt {
  interruptId: string;
  payload: unknown;
  resumable: true;
  /** The kind of request, "hitl_approval" for a tool approval. */
  interruptType?: string;
}

export interface PullRequestState {
  created: { prUrl: string; repo: string; branch: string; baseBranch: string }[];
  failed: { error: string; repo: string; branch: string }[];
}

export interface QueuedMessage {
  id: string;
  text: string;
  fileCount: number;
}

export type ConnectionState = { status: 'connected'; attempt: 1 } | { status: 'idle' };

export type SessionRunStatus = RunStatus;

export interface ChatSessionState {
  threadId: string | null;
  messages: UIMessage[];
  isLoading: boolean;
  isThreadLoading: boolean;
  connectionState: ConnectionState;
  isCancelling: boolean;
  interrupt: SessionInterrupt | undefined;
  error: SessionError | null;
  isRetryable: boolean;
  runId: string | null;
  prState: PullRequestState | null;
  progressStep: string | null;
  todoList: TodoItem[];
  artifacts: Json[];
  hasOlderMessages: boolean;
  isLoadingOlderMessages: boolean;
  queued: QueuedMessage[];
  threadStatus: ThreadStatus | null;
  runStatus: SessionRunStatus | null;
  /** The thread's own title, as its record gives it (null when it has none). */
  threadTitle: string | null;
}

/** A custom event of a run or a thread, as handed to `onCustom`. */
export interface CustomEvent {
  name: string;
  payload: unknown;
  envelope: RunEventEnvelope;
}

export interface ChatSessionCallbacks {
  onThreadId?: (threadId: string) => void;
  onCreated?: (created: { run_id: string; thread_id: string }) => void;
  onError?: (error: unknown) => void;
  onFinish?: () => void;
  onCustom?: (event: CustomEvent) => void;
  onThreadRefollowed?: (threadId: string) => void;
}

export interface ChatSessionOptions extends ChatSessionCallbacks {
  factories: SessionFactories;
  artifactHydration?: 'eager' | 'disabled';
  messagePublishIntervalMs?: number;
  /** The wait used by retries and the thread watch (tests replace it). */
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
  /** The document whose visibility re-attaches a run (none outside a page). */
  document?: Document | null;
}

export interface UploadFile {
  filename: string;
  mimeType?: string;
  bytes: Uint8Array | (() => Promise<Uint8Array>);
}

export interface SubmitOptions {
  /** The messages shown at once; the human message it adds gives the request its id. */
  optimisticValues?: (messages: UIMessage[]) => UIMessage[];
  /** Composer files uploaded, in order, before the run starts. */
  files?: UploadFile[];
  onUploaded?: (index: number, attachment: Attachment) => void;
}

export interface ApprovalResponse {
  decision: 'approve' | 'reject' | 'edit';
  edited_spec?: Json;
  rejection_reason?: string;
  decisions?: { decision: string }[];
}

interface QueueItem extends QueuedMessage {
  input: SubmitInput;
  options: SubmitOptions;
  generation: number;
}

const defaultSleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason as Error);
      return;
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal?.reason as Error);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });

const INITIAL: ChatSessionState = {
  threadId: null,
  messages: [],
  isLoading: false,
  isThreadLoading: false,
  connectionState: { status: 'idle' },
  isCancelling: false,
  interrupt: undefined,
  error: null,
  isRetryable: false,
  runId: null,
  prState: null,
  progressStep: null,
  todoList: [],
  artifacts: [],
  hasOlderMessages: false,
  isLoadingOlderMessages: false,
  queued: [],
  threadStatus: null,
  runStatus: null,
  threadTitle: null,
};

const isBusyError = (error: unknown) => error instanceof AgentBusyError || (error instanceof VantorelleError && error.code === 'agent_busy');

/** The last error part of the last message, if it has one. */
function lastErrorPart(messages: readonly UIMessage[]): ErrorPart | undefined {
  const last = messages.at(-1);
  return last?.parts.findLast((part): part is ErrorPart => part.type === 'error');
}

const queuedText = (input: SubmitInput) => contentText(lastHumanMessage(input.messages)?.content);

export class ChatSession {
  private state: ChatSessionState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly assembler = new ChatMessageAssembler();
  private readonly publisher: Publisher;
  private options: ChatSessionOptions;
  private readonly sleep: (ms: number, signal?: AbortSignal) => Promise<void>;

  private threadGen = 0;
  private runGen = 0;
  /** The thread id last given by the caller. */
  private optionThreadId: string | null = null;
  /** The thread this session created while sending. */
  private createdThreadId: string | null = null;
  private agent: Agent | null = null;
  /** The run followed last; `following` while it has not ended. */
  private run: AgentRun | null = null;
  private following = false;
  /** The run a follow is waiting on. */
  private waitingOn: AgentRun | null = null;
  /** The run whose end is being settled (the transcript reloaded, the queue's next message sent). */
  private ending: AgentRun | null = null;
  private cancelRequested = false;
  private cancellingRunId: string | null = null;
  private queue: QueueItem[] = [];
  private threadAbort: AbortController | null = null;
  private olderCursor: number | null = null;
  private active = false;
  private readonly onVisibility = () => this.visibilityChanged();

  constructor(options: ChatSessionOptions) {
    this.options = options;
    this.sleep = options.sleep ?? defaultSleep;
    this.publisher = new Publisher(options.messagePublishIntervalMs ?? 16, () => this.publishMessages());
  }

  // -------------------------------------------------------------------------
  // Store

  getState = (): ChatSessionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Replaces the callbacks (the hook passes its latest ones on every render). */
  setCallbacks(callbacks: ChatSessionCallbacks): void {
    this.options = { ...this.options, ...callbacks };
  }

  private update(patch: Partial<ChatSessionState>): void {
    const next = { ...this.state, ...patch };
    if ('isLoading' in patch) next.connectionState = next.isLoading ? { status: 'connected', attempt: 1 } : { status: 'idle' };
    if ('error' in patch || 'messages' in patch) {
      next.isRetryable = next.error ? (lastErrorPart(next.messages)?.retryable ?? true) : false;
    }
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  private publishMessages(): void {
    const messages = this.assembler.getMessages();
    if (messages !== this.state.messages) this.update({ messages });
  }

  private publish(force = false): void {
    this.publisher.schedule(force);
  }

  private get busy(): boolean {
    return this.state.isLoading || (this.following && (this.state.interrupt !== undefined || this.state.isCancelling));
  }

  private factoryOf(threadId: string): SessionFactory {
    return factoryForThread(this.options.factories, threadId);
  }

  // -------------------------------------------------------------------------
  // Life

  /** Starts listening to the page's visibility. */
  activate(): void {
    if (this.active) return;
    this.active = true;
    this.options.document?.addEventListener('visibilitychange', this.onVisibility);
  }

  /** Stops everything: loads, the watch, the run and the agent. The session can be activated again. */
  deactivate(): void {
    if (!this.active) return;
    this.active = false;
    this.options.document?.removeEventListener('visibilitychange', this.onVisibility);
    this.optionThreadId = null;
    this.createdThreadId = null;
    this.leaveThread();
    this.publisher.cancel();
  }

  /** Raises both generations and lets go of the thread's run, agent and loads. */
  private leaveThread(): void {
    this.threadGen += 1;
    this.runGen += 1;
    this.queue = [];
    this.cancelRequested = false;
    this.cancellingRunId = null;
    this.ending = null;
    this.threadAbort?.abort();
    this.threadAbort = null;
    this.detach();
  }

  private detach(): void {
    this.run?.close();
    this.run = null;
    this.following = false;
    const agent = this.agent;
    this.agent = null;
    void agent?.close().catch(() => undefined);
  }

  // -------------------------------------------------------------------------
  // Thread change

  /** The caller's thread id changed. */
  setThreadId(threadId: string | null): void {
    if (threadId === this.optionThreadId) return;
    const previous = this.optionThreadId;
    this.optionThreadId = threadId;
    // The thread this session has just created while sending: only its id is taken.
    if (previous === null && threadId !== null && threadId === this.createdThreadId && this.state.threadId === threadId) return;
    this.changeThread(threadId);
  }

  private changeThread(threadId: string | null): void {
    this.leaveThread();
    this.createdThreadId = null;
    this.olderCursor = null;
    this.assembler.clear();
    this.publisher.cancel();
    this.update({ ...INITIAL, threadId, messages: this.assembler.getMessages() });
    if (threadId === null) return;
    const abort = new AbortController();
    this.threadAbort = abort;
    void this.loadThread(threadId, this.runGen, abort.signal);
    void this.watchThread(threadId, false, abort.signal);
  }

  /**
   * Opens the thread again as opening the task does ("Try again" on a conversation that could
   * not be loaded): the state starts afresh, a busy thread's run is followed, and a failure is
   * the session's error again.
   */
  reopenThread(): void {
    const threadId = this.state.threadId;
    if (threadId !== null) this.changeThread(threadId);
  }

  private async loadThread(threadId: string, runGen: number, signal: AbortSignal): Promise<void> {
    const factory = this.factoryOf(threadId);
    // Leaving the thread aborts the load; a cancel does not (the run the load finds is the one it cancels).
    const current = () => !signal.aborted;
    this.update({ isThreadLoading: true });
    let agent: Agent | null = null;
    let attached = false;
    try {
      const transcript = await factory.loadTranscript(threadId, signal);
      if (!current()) return;
      const status = transcript.status;
      this.assembler.loadMessages(transcript.messages, { settled: status === 'idle' || status === 'error' });
      this.olderCursor = transcript.nextBeforeSeq;
      const messages = this.assembler.getMessages();
      const live = status === 'busy' || status === 'interrupted';
      const patch: Partial<ChatSessionState> = {
        messages,
        hasOlderMessages: transcript.hasMoreMessages && transcript.nextBeforeSeq !== null,
        threadStatus: status,
        isThreadLoading: false,
      };
      if (live) patch.isLoading = true;
      if (status === 'error') {
        const part = lastErrorPart(messages);
        patch.error = part ? { message: part.message, ...(part.code ? { code: part.code } : {}), ...(part.billing ? { billing: part.billing } : {}) } : { message: RUN_FAILED };
      }
      this.update(patch);

      agent = await factory.open(threadId);
      if (!current()) return;
      const title = agent.thread.title?.trim();
      // "New session" is the service's placeholder, not a title.
      if (title && title !== 'New session') this.update({ threadTitle: title });
      if (live) {
        if (runGen === this.runGen) {
          const record = await agent.transport.getActiveRun(threadId);
          if (!current()) return;
          if (record && runGen === this.runGen) {
            const gen = ++this.runGen;
            this.assembler.beginRunReplay(record.id);
            this.publish();
            this.attach(agent, this.newRun(agent, record, gen), gen);
            attached = true;
          } else if (runGen === this.runGen) {
            // No run to cancel: a cancel asked for meanwhile is over.
            this.cancelRequested = false;
            this.update({ isLoading: false });
          }
        }
      }

      const runs = await this.listRuns(agent);
      if (!current()) return;
      const patchRuns: Partial<ChatSessionState> = {};
      if (status === 'error' && this.state.runId === null) {
        const failed = runs.findLast((run) => run.status === 'failed');
        if (failed) patchRuns.runId = failed.id;
      }
      if (this.state.prState === null) {
        const created = runs.flatMap((run) => run.prs).flatMap((pr) => {
          const prUrl = textOf(pr.url) ?? textOf(pr.prUrl);
          return prUrl ? [{ prUrl, repo: textOf(pr.repo) ?? '', branch: textOf(pr.branch) ?? '', baseBranch: textOf(pr.baseBranch) ?? '' }] : [];
        });
        if (created.length > 0) patchRuns.prState = { created, failed: [] };
      }
      if ((this.options.artifactHydration ?? 'eager') === 'eager') {
        const artifacts = await factory.loadArtifacts();
        if (!current()) return;
        if (artifacts.length > 0) patchRuns.artifacts = artifacts.filter(isObject);
      }
      if (Object.keys(patchRuns).length > 0) this.update(patchRuns);
    } catch (error) {
      if (!current()) return;
      if (runGen === this.runGen) this.cancelRequested = false;
      this.update({ isThreadLoading: false, error: toSessionError(error), ...(runGen === this.runGen ? { isLoading: false } : {}) });
    } finally {
      if (agent && !attached) void agent.close().catch(() => undefined);
    }
  }

  /** The thread's runs: pages of 50, at most 10 pages (transports that do not page answer once). */
  private async listRuns(agent: Agent): Promise<RunInfo[]> {
    const runs = await agent.listRuns();
    return runs.slice(-RUN_PAGE_SIZE * MAX_RUN_PAGES);
  }

  // -------------------------------------------------------------------------
  // Runs

  /** A run handle whose envelopes the session routes (while `gen` is current). */
  private newRun(agent: Agent, record: RunInfo, gen: number): AgentRun {
    return new AgentRun(record, { transport: agent.transport, onEvent: (envelope) => this.route(envelope, gen, record.id) });
  }

  private async runOf(agent: Agent, runId: string, gen: number): Promise<AgentRun> {
    const record = await agent.transport.getRun(agent.threadId, runId);
    if (record.threadId !== agent.threadId) {
      throw new VantorelleError(`Run ${runId} does not belong to thread ${agent.threadId}`, { code: 'not_found', status: 404 });
    }
    return this.newRun(agent, record, gen);
  }

  private attach(agent: Agent, run: AgentRun, gen: number): void {
    if (this.agent && this.agent !== agent) void this.agent.close().catch(() => undefined);
    if (this.run && this.run !== run) this.run.close();
    this.agent = agent;
    this.run = run;
    this.following = true;
    this.update({ runId: run.id, runStatus: run.status });
    if (this.cancelRequested) {
      this.cancelRequested = false;
      this.cancellingRunId = run.id;
      run.cancel().catch((error: unknown) => {
        if (this.cancellingRunId === run.id) this.cancellingRunId = null;
        this.options.onError?.(error);
      });
    }
    void this.follow(run, gen);
  }

  private async follow(run: AgentRun, gen: number): Promise<void> {
    // One wait per run at a time: a cancel or an answer may ask again while one waits.
    if (this.waitingOn === run) return;
    this.waitingOn = run;
    const current = () => gen === this.runGen && run === this.run;
    let result;
    try {
      result = await run.wait();
    } catch (error) {
      if (this.waitingOn === run) this.waitingOn = null;
      if (!current()) return;
      this.following = false;
      this.publisher.flush();
      if (this.cancellingRunId === run.id) {
        this.cancellingRunId = null;
        this.update({ runStatus: 'cancelled', isLoading: false });
        this.next();
        return;
      }
      this.queue = [];
      this.update({ runStatus: 'failed', isLoading: false, queued: [], error: toSessionError(error) });
      this.options.onError?.(error);
      return;
    }
    if (this.waitingOn === run) this.waitingOn = null;
    if (!current()) return;
    this.publisher.flush();
    if (result.status === 'interrupted') {
      this.update({ isLoading: false, runStatus: 'interrupted' });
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
    this.update(patch);
    if (failure) this.options.onError?.(asError(failure));
    this.ending = run;
    try {
      await this.reloadAfterRun(gen);
    } finally {
      if (this.ending === run) this.ending = null;
    }
    if (!current()) return;
    if (result.status === 'completed' && !cancelled) this.options.onFinish?.();
    this.next();
  }

  /** The transcript again after a run, from the oldest loaded message on. */
  private async reloadAfterRun(gen: number): Promise<void> {
    const threadId = this.state.threadId;
    if (!threadId) return;
    const threadGen = this.threadGen;
    const fromSeq = this.assembler.oldestLoadedSeq() ?? undefined;
    let transcript;
    try {
      transcript = await this.factoryOf(threadId).reloadTranscript(threadId, fromSeq);
    } catch {
      return;
    }
    if (gen !== this.runGen || threadGen !== this.threadGen || this.state.isLoading) return;
    if (transcript.messages.length === 0 && this.state.messages.length > 0) return;
    const status = transcript.status;
    this.assembler.loadMessages(transcript.messages, { settled: status === 'idle' || status === 'error' });
    const patch: Partial<ChatSessionState> = { messages: this.assembler.getMessages(), threadStatus: status };
    if (fromSeq === undefined) {
      this.olderCursor = transcript.nextBeforeSeq;
      patch.hasOlderMessages = transcript.hasMoreMessages && transcript.nextBeforeSeq !== null;
    }
    this.publisher.cancel();
    this.update(patch);
  }

  // -------------------------------------------------------------------------
  // Routing

  private route(envelope: RunEventEnvelope, gen: number, runId: string): void {
    if (gen !== this.runGen) return;
    const data: Json = isObject(envelope.params.data) ? envelope.params.data : {};
    const namespace = Array.isArray(envelope.params.namespace) ? envelope.params.namespace : [];
    switch (envelope.method) {
      case 'messages':
        if (data.event === 'message-start' && normaliseRole(data.role ?? 'ai') === 'human' && this.requestShown(runId)) return;
        this.assembler.handleMessagesEvent(data, namespace);
        this.publish();
        return;
      case 'tools':
        this.assembler.handleToolsEvent(data, namespace);
        if (data.event === 'tool-started' && data.toolName === 'write_todos' && isObject(data.input)) {
          this.update({ todoList: todoItems(data.input.todos) });
        }
        this.publish();
        return;
      case 'updates':
        this.assembler.handleUpdatesEvent(data, namespace);
        return;
      case 'values': {
        if (!Array.isArray(data.messages)) return;
        const scope = data.snapshot_scope === 'run' || data.snapshot_scope === 'thread' ? data.snapshot_scope : undefined;
        const snapshotRun = textOf(data.run_id);
        this.assembler.applySnapshot(data.messages as StoredMessage[], scope ? { scope, ...(snapshotRun ? { runId: snapshotRun } : {}) } : undefined);
        this.publish();
        return;
      }
      case 'lifecycle': {
        if (namespace[0]?.startsWith('tools:')) return;
        const event = textOf(data.event);
        if (event === 'started') this.update({ runStatus: 'running', progressStep: null, todoList: [] });
        else if (event === 'running') this.update({ runStatus: 'running' });
        else if (event === 'completed' || event === 'failed' || event === 'interrupted' || event === 'cancelled') this.update({ runStatus: event });
        return;
      }
      case 'input': {
        const interruptId = textOf(data.interruptId);
        if (interruptId === undefined) return;
        if (data.event === 'input.requested') {
          this.assembler.handleInterrupt(data);
          const interruptType = textOf(data.interruptType);
          this.update({ interrupt: { interruptId, payload: data.payload ?? null, resumable: true, ...(interruptType ? { interruptType } : {}) } });
          this.publish(true);
        } else if (data.event === 'input.resolved') {
          this.assembler.resolveInterrupt(interruptId, textOf(data.decision) ?? 'approve', textOf(data.reason));
          if (this.state.interrupt?.interruptId === interruptId) this.update({ interrupt: undefined });
          this.publish();
        }
        return;
      }
      case 'errors':
        return;
      case 'custom':
      default: {
        const name = customEventName(envelope.method, data);
        if (name !== undefined) this.custom(name, data, envelope);
        return;
      }
    }
  }

  /** The run's request is already shown (the optimistic message, or the kept one of a replay). */
  private requestShown(runId: string): boolean {
    const messages = this.assembler.getMessages();
    const last = messages.findLast((message) => message.role === 'human' && message.metadata?.notice !== true);
    return last?.runId === runId;
  }

  private custom(name: string, data: Json, envelope: RunEventEnvelope): void {
    const payload = data.payload ?? (name === 'custom:artifact' ? data : undefined);
    switch (name) {
      case 'background.update': {
        const notices = parseBackgroundNotices(payload);
        if (notices) {
          this.assembler.addBackgroundUpdate(notices, this.run?.id);
          this.publish();
        }
        break;
      }
      case 'pr.created':
      case 'pr.failed': {
        const value = isObject(payload) ? payload : {};
        const prState = this.state.prState ?? { created: [], failed: [] };
        const repo = textOf(value.repo) ?? '';
        const branch = textOf(value.branch) ?? '';
        this.update({
          prState:
            name === 'pr.created'
              ? { ...prState, created: [...prState.created, { prUrl: textOf(value.prUrl) ?? textOf(value.url) ?? '', repo, branch, baseBranch: textOf(value.baseBranch) ?? '' }] }
              : { ...prState, failed: [...prState.failed, { error: textOf(value.error) ?? textOf(value.message) ?? '', repo, branch }] },
        });
        break;
      }
      case 'run.progress': {
        const label = isObject(payload) ? textOf(payload.label) : undefined;
        if (label !== undefined) this.update({ progressStep: label });
        break;
      }
      case 'custom:artifact': {
        if (!isObject(payload)) break;
        const metadata = isObject(payload.metadata) ? payload.metadata : {};
        const artifact: Json = { ...payload };
        if (artifact.thumbnailUrl === undefined && metadata.thumbnailUrl !== undefined) artifact.thumbnailUrl = metadata.thumbnailUrl;
        if (artifact.artifactState === undefined) artifact.artifactState = 'hot';
        const id = textOf(artifact.id);
        this.update({ artifacts: [...this.state.artifacts, artifact] });
        this.assembler.appendPartToLastAIMessage({ type: 'artifact', payload: artifact, createdAt: Date.now(), ...(id === undefined ? {} : { id }) });
        this.publish();
        break;
      }
      default:
        break;
    }
    this.options.onCustom?.({ name, payload, envelope });
  }

  // -------------------------------------------------------------------------
  // Sending

  submit(input: SubmitInput, options: SubmitOptions = {}): Promise<void> {
    if (this.busy) {
      if (this.queue.length < MAX_QUEUED) {
        this.queue.push({ id: crypto.randomUUID(), text: queuedText(input), fileCount: options.files?.length ?? 0, input, options, generation: this.threadGen });
        this.update({ queued: this.queuedView() });
      }
      return Promise.resolve();
    }
    return this.send(input, options, false);
  }

  removeQueued(id: string): void {
    const before = this.queue.length;
    this.queue = this.queue.filter((item) => item.id !== id);
    if (this.queue.length !== before) this.update({ queued: this.queuedView() });
  }

  private queuedView(): QueuedMessage[] {
    return this.queue.map(({ id, text, fileCount }) => ({ id, text, fileCount }));
  }

  /** Sends the next queued message, when its generation is current. */
  private next(): void {
    const item = this.queue.shift();
    if (!item) return;
    this.update({ queued: this.queuedView() });
    if (item.generation !== this.threadGen) return;
    void this.send(item.input, item.options, true);
  }

  private async send(input: SubmitInput, options: SubmitOptions, fromQueue: boolean): Promise<void> {
    let messageId: string = crypto.randomUUID();
    if (options.optimisticValues) {
      const before = new Set(this.assembler.getMessages().map((message) => message.id));
      const shown = options.optimisticValues(this.assembler.getMessages());
      const added = shown.findLast((message) => message.role === 'human' && !before.has(message.id));
      if (added) messageId = added.id;
      this.assembler.setUIMessages(shown);
    }
    const gen = ++this.runGen;
    this.cancelRequested = false;
    this.detach();
    this.update({
      messages: this.assembler.getMessages(),
      isLoading: true,
      error: null,
      interrupt: undefined,
      runId: null,
      prState: null,
      progressStep: null,
      todoList: [],
    });
    const current = () => gen === this.runGen;
    let agent: Agent | null = null;
    let owned = false;
    try {
      const request = toRunRequest(input);
      const threadId = this.state.threadId;
      const factory = threadId ? this.factoryOf(threadId) : factoryForNew(this.options.factories, request.defaults);
      agent = await factory.open(threadId ?? undefined, request.defaults);
      if (!current()) return;
      if (this.cancelRequested) {
        // Cancelled while the agent opened: the send is abandoned.
        this.cancelRequested = false;
        this.next();
        return;
      }
      const created = threadId === null;
      if (created) {
        this.createdThreadId = agent.threadId;
        this.update({ threadId: agent.threadId });
      }
      const attachments = [...(request.attachments ?? [])];
      const files = options.files ?? [];
      for (const [index, file] of files.entries()) {
        const bytes = typeof file.bytes === 'function' ? await file.bytes() : file.bytes;
        const attachment = await agent.uploadAttachment({ filename: file.filename, ...(file.mimeType ? { mimeType: file.mimeType } : {}), bytes });
        if (!current()) return;
        attachments.push(attachment.id);
        options.onUploaded?.(index, attachment);
      }
      const record = await this.startRun(agent, request, attachments, fromQueue, current);
      if (!current()) return;
      this.assembler.beginRun(record.id);
      this.tagRequest(messageId, record.id);
      owned = true;
      this.options.onCreated?.({ run_id: record.id, thread_id: agent.threadId });
      if (created) {
        this.options.onThreadId?.(agent.threadId);
        if (this.threadAbort === null) {
          const abort = new AbortController();
          this.threadAbort = abort;
          void this.watchThread(agent.threadId, true, abort.signal);
        }
      }
      this.attach(agent, this.newRun(agent, record, gen), gen);
    } catch (error) {
      if (!current()) return;
      this.cancelRequested = false;
      this.queue = [];
      this.update({ isLoading: false, queued: [], error: toSessionError(error) });
      this.options.onError?.(error);
    } finally {
      if (agent && !owned) void agent.close().catch(() => undefined);
    }
  }

  /** Tags the request shown for a run with the run's id, so the run's own copy is not shown twice. */
  private tagRequest(messageId: string, runId: string): void {
    const message = this.assembler.getMessage(messageId);
    if (message?.role !== 'human') return;
    this.assembler.applySnapshot([{ ...message, runId }], { scope: 'run', runId });
    this.publish();
  }

  private async startRun(agent: Agent, request: RunRequest, attachments: string[], fromQueue: boolean, current: () => boolean): Promise<RunInfo> {
    const defaults = request.defaults;
    const options: NonNullable<StartRunInput['options']> = {};
    if (request.model) options.model = request.model;
    if (request.mode) options.mode = request.mode;
    // The runtime reads {tools}; the client passes it through.
    if (defaults.hitl) options.hitl = defaults.hitl as unknown as HitlSetting;
    if (request.images) options.images = request.images;
    const run: StartRunInput = {
      input: attachments.length > 0 ? { text: request.text, attachments } : request.text,
      agent: (defaults.agent ?? { system: 'agent' }) as NonNullable<StartRunInput['agent']>,
      options,
      idempotencyKey: crypto.randomUUID(),
    };
    // Skills travel as {name, args?}; the client passes them through.
    if (request.asks) run.asks = request.asks as unknown as NonNullable<StartRunInput['asks']>;
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await agent.transport.startRun(agent.threadId, run);
      } catch (error) {
        const delay = BUSY_RETRY_DELAYS_MS[attempt];
        if (!fromQueue || !isBusyError(error) || delay === undefined || !current()) throw error;
        await this.sleep(delay);
        if (!current()) throw error;
      }
    }
  }

  // -------------------------------------------------------------------------
  // Cancel and approvals

  async cancel(): Promise<void> {
    this.threadGen += 1;
    for (const item of this.queue) item.generation = this.threadGen;
    const run = this.following ? this.run : null;
    if (!run) {
      if (this.state.isLoading) this.cancelRequested = true;
      this.update({ isLoading: false, error: { message: RUN_CANCELLED } });
      if (!this.cancelRequested) this.next();
      return;
    }
    this.cancellingRunId = run.id;
    const paused = this.state.interrupt;
    const before = { isLoading: this.state.isLoading, error: this.state.error };
    this.update({ isCancelling: true, isLoading: false, error: { message: RUN_CANCELLED }, ...(paused ? { interrupt: undefined } : {}) });
    if (paused) {
      this.assembler.resolveInterrupt(paused.interruptId, 'rejected', 'Stopped');
      this.publish(true);
    }
    try {
      await run.cancel();
    } catch (error) {
      if (this.cancellingRunId === run.id) this.cancellingRunId = null;
      if (paused) {
        this.assembler.reopenInterrupt(paused.interruptId);
        this.publish(true);
      }
      this.update({ isCancelling: false, isLoading: before.isLoading, error: before.error, ...(paused ? { interrupt: paused } : {}) });
      this.options.onError?.(error);
      throw error;
    }
    this.update({ isCancelling: false });
    if (paused && run === this.run) void this.follow(run, this.runGen);
  }

  /** Cancel with failures ignored. */
  stop(): Promise<void> {
    return this.cancel().catch(() => undefined);
  }

  async resumeAndStream(runId: string, response: ApprovalResponse): Promise<void> {
    const run = this.following ? this.run : null;
    if (run?.id !== runId) throw new ResumeNotSentError(runId);
    const gen = this.runGen;
    await run.respond(respondInput(response));
    // The run handle drops the restart it asks for when its answer lands while
    // an earlier pump is still finishing; ask again once that pump has ended.
    setTimeout(() => run.pump(), 0);
    if (gen !== this.runGen || run !== this.run) return;
    this.update({ interrupt: undefined, isLoading: true });
    void this.follow(run, gen);
  }

  resolveInterrupt(interruptId: string, decision: string, reason?: string): void {
    this.assembler.resolveInterrupt(interruptId, decision, reason);
    this.publish(true);
  }

  reopenInterrupt(interruptId: string): void {
    this.assembler.reopenInterrupt(interruptId);
    this.publish(true);
  }

  appendPartToLastAIMessage(part: Parameters<ChatMessageAssembler['appendPartToLastAIMessage']>[0]): void {
    this.assembler.appendPartToLastAIMessage(part);
    this.publish();
  }

  // -------------------------------------------------------------------------
  // Joining, retrying, replaying

  async joinStream(runId: string, options: { keepMessages?: boolean } = {}): Promise<void> {
    const threadId = this.state.threadId;
    if (!threadId) return;
    const gen = ++this.runGen;
    if (!options.keepMessages) this.assembler.clear();
    this.assembler.beginRunReplay(runId);
    this.publish();
    this.update({ isLoading: true, runId });
    const agent = await this.factoryOf(threadId).open(threadId);
    if (gen !== this.runGen) {
      void agent.close().catch(() => undefined);
      return;
    }
    try {
      this.attach(agent, await this.runOf(agent, runId, gen), gen);
    } catch (error) {
      void agent.close().catch(() => undefined);
      if (gen !== this.runGen) return;
      this.cancelRequested = false;
      this.update({ isLoading: false, error: toSessionError(error) });
      this.options.onError?.(error);
    }
  }

  startFixRun(runId: string): Promise<void> {
    return this.joinStream(runId, { keepMessages: true });
  }

  async retryRun(runId: string, options: { model?: string } = {}): Promise<void> {
    const threadId = this.state.threadId;
    if (!threadId) throw new Error('No thread to retry in');
    const gen = ++this.runGen;
    let agent: Agent | null = null;
    try {
      agent = await this.factoryOf(threadId).open(threadId);
      const previous = await this.runOf(agent, runId, gen);
      const run = await previous.retry(options.model === undefined ? undefined : { model: options.model });
      if (gen !== this.runGen) {
        run.close();
        void agent.close().catch(() => undefined);
        return;
      }
      this.assembler.resumeRun(run.id);
      this.publish();
      this.update({ isLoading: true, error: null });
      this.attach(agent, run, gen);
    } catch (error) {
      void agent?.close().catch(() => undefined);
      if (gen === this.runGen) this.update({ error: toSessionError(error) });
      this.options.onError?.(error);
      throw error;
    }
  }

  async prepareRerun(runId: string) {
    const threadId = this.state.threadId;
    if (!threadId) throw new Error('No thread to prepare rerun in');
    return this.factoryOf(threadId).with(threadId, async (agent) => (await this.runOf(agent, runId, this.runGen)).prepareRerun());
  }

  async reloadThread(): Promise<void> {
    const threadId = this.state.threadId;
    if (!threadId) return;
    const threadGen = this.threadGen;
    const runGen = this.runGen;
    const transcript = await this.factoryOf(threadId).loadTranscript(threadId);
    if (threadGen !== this.threadGen || runGen !== this.runGen || this.state.isLoading) return;
    const status = transcript.status;
    this.assembler.loadMessages(transcript.messages, { settled: status === 'idle' || status === 'error' });
    this.olderCursor = transcript.nextBeforeSeq;
    this.publisher.cancel();
    this.update({
      messages: this.assembler.getMessages(),
      threadStatus: status,
      hasOlderMessages: transcript.hasMoreMessages && transcript.nextBeforeSeq !== null,
    });
  }

  async loadOlderMessages(): Promise<void> {
    const threadId = this.state.threadId;
    const cursor = this.olderCursor;
    if (!threadId || cursor === null || this.state.isLoadingOlderMessages) return;
    const threadGen = this.threadGen;
    this.update({ isLoadingOlderMessages: true });
    try {
      const page = await this.factoryOf(threadId).loadOlder(threadId, cursor);
      if (threadGen !== this.threadGen) return;
      this.olderCursor = page.nextBeforeSeq;
      this.assembler.prependMessages(toChatUIMessages(page.messages, true));
      this.publisher.cancel();
      this.update({ messages: this.assembler.getMessages(), hasOlderMessages: page.hasMore && page.nextBeforeSeq !== null, isLoadingOlderMessages: false });
    } catch (error) {
      if (threadGen !== this.threadGen) return;
      this.update({ isLoadingOlderMessages: false });
      this.options.onError?.(error);
    }
  }

  // -------------------------------------------------------------------------
  // Runs started elsewhere

  private async watchThread(threadId: string, createdHere: boolean, signal: AbortSignal): Promise<void> {
    const factory = this.factoryOf(threadId);
    // Cancel raises the thread generation without leaving the thread: the watch ends with the thread's abort signal.
    const current = () => !signal.aborted && this.state.threadId === threadId;
    let delay = WATCH_RETRY_FIRST_MS;
    let first = true;
    while (current()) {
      let agent: Agent | null = null;
      try {
        agent = await factory.open(threadId);
        if (!current()) return;
        if (!first) this.options.onThreadRefollowed?.(threadId);
        const includeActive = first ? createdHere : true;
        for await (const item of agent.watchThread(signal, { includeActive })) {
          if (!current()) return;
          delay = WATCH_RETRY_FIRST_MS;
          if (item.type === 'run') await this.watchedRun(item.run, factory, current);
          else if (item.type === 'event' && item.event.method.startsWith('custom')) {
            const data: Json = isObject(item.event.params.data) ? item.event.params.data : {};
            const name = customEventName(item.event.method, data);
            if (name !== undefined) this.custom(name, data, item.event);
          }
        }
      } catch (error) {
        if (error instanceof UnsupportedOperationError) return;
      } finally {
        void agent?.close().catch(() => undefined);
      }
      first = false;
      if (!current()) return;
      try {
        await this.sleep(delay, signal);
      } catch {
        return;
      }
      delay = Math.min(delay * 2, WATCH_RETRY_MAX_MS);
    }
  }

  /** A run the thread watch saw: attach it unless it is the one followed. */
  private async watchedRun(record: RunInfo, factory: SessionFactory, current: () => boolean): Promise<void> {
    if (this.run?.id === record.id) return;
    while (this.state.isLoading && this.run?.id !== record.id) {
      await this.sleep(WATCH_BUSY_POLL_MS);
      if (!current()) return;
    }
    if (this.run?.id === record.id) return;
    const threadId = this.state.threadId;
    if (!threadId) return;
    if (isTerminalRunStatus(record.status)) {
      // A run that ended elsewhere: its messages come with the transcript.
      await this.reloadAfterRun(this.runGen);
      return;
    }
    const gen = ++this.runGen;
    const agent = await factory.open(threadId);
    if (gen !== this.runGen || !current()) {
      void agent.close().catch(() => undefined);
      return;
    }
    try {
      const run = await this.runOf(agent, record.id, gen);
      if (gen !== this.runGen) {
        void agent.close().catch(() => undefined);
        return;
      }
      this.assembler.beginRunReplay(record.id);
      this.publish();
      this.update({ error: null, isLoading: true });
      this.attach(agent, run, gen);
    } catch {
      void agent.close().catch(() => undefined);
    }
  }

  /**
   * The page became visible again: a run that started meanwhile is joined. Only a run found
   * takes the run generation, so a look that finds none leaves what is under way alone; the
   * end of a run being settled is not interrupted either.
   */
  private visibilityChanged(): void {
    const document = this.options.document;
    const threadId = this.state.threadId;
    if (!document || document.visibilityState !== 'visible' || !threadId || this.state.isLoading || this.following || this.ending) return;
    const seen = this.runGen;
    const factory = this.factoryOf(threadId);
    void (async () => {
      const agent = await factory.open(threadId);
      try {
        const record = await agent.transport.getActiveRun(threadId);
        if (!record || seen !== this.runGen || this.ending || this.state.threadId !== threadId) {
          void agent.close().catch(() => undefined);
          return;
        }
        const gen = ++this.runGen;
        this.assembler.beginRunReplay(record.id);
        this.publish();
        this.update({ isLoading: true });
        this.attach(agent, this.newRun(agent, record, gen), gen);
      } catch {
        void agent.close().catch(() => undefined);
      }
    })().catch(() => undefined);
  }
}

/** An approval answer as the run takes it (the client's members, and the service's own names). */
function respondInput(response: ApprovalResponse): RespondInput {
  const common = {
    editedSpec: response.edited_spec ?? null,
    rejectionReason: response.rejection_reason ?? null,
    ...(response.decisions ? { decisions: response.decisions.map(({ decision }) => ({ decision, rejectionReason: null })) } : {}),
  };
  if (response.decision === 'edit') return { decision: 'edit', args: response.edited_spec ?? {}, ...common };
  if (response.decision === 'reject') return { decision: 'reject', ...(response.rejection_reason ? { reason: response.rejection_reason } : {}), ...common };
  return { decision: 'approve', ...common };
}
