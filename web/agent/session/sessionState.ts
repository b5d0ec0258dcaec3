// What the chat session publishes and what it is made with: the state the
// view reads, the callbacks and options, and the shared context its parts
// work through (the state store, the assembler and its publisher, the
// factories and the two generations).

import type { TodoItem } from '../../client/deriver';
import type { Attachment, ErrorPart, RunEventEnvelope, UIMessage } from '../../client/messages';
import type { RunStatus, ThreadStatus } from '../../client/types';
import type { Json } from '../../shell';
import { ChatMessageAssembler } from './assembler';
import type { SessionError } from './errors';
import { factoryForThread, type SessionFactories, type SessionFactory } from './factories';
import { Publisher } from './publisher';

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
  /**
   * A run is active: loading, the followed run paused at an approval or being cancelled (until it
   * has ended, which may come well after its cancel was answered), or a run's end being settled.
   * What is sent meanwhile is queued. Derived by the run driver, never set.
   */
  isBusy: boolean;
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

export const INITIAL_STATE: ChatSessionState = {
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
  isBusy: false,
};

/** The last error part of the last message, if it has one. */
export function lastErrorPart(messages: readonly UIMessage[]): ErrorPart | undefined {
  const last = messages.at(-1);
  return last?.parts.findLast((part): part is ErrorPart => part.type === 'error');
}

export const defaultSleep = (ms: number, signal?: AbortSignal) =>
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

/** Closes an agent (or a run's agent) without waiting; a failed close changes nothing. */
export const closeQuietly = (agent: { close(): Promise<void> } | null | undefined) => void agent?.close().catch(() => undefined);

/**
 * What the session's parts share. The thread generation rises with a thread
 * change and with cancel, the run generation with every send, join, retry and
 * attach; a part whose await returns into an older generation leaves the
 * flags to the part that raised it.
 */
export class SessionContext {
  state: ChatSessionState = INITIAL_STATE;
  readonly assembler = new ChatMessageAssembler();
  readonly publisher: Publisher;
  readonly sleep: (ms: number, signal?: AbortSignal) => Promise<void>;
  options: ChatSessionOptions;
  threadGen = 0;
  runGen = 0;
  /** Whether a state is busy (the run driver gives it, as it knows the run's marks). */
  busyOf: (state: ChatSessionState) => boolean = (state) => state.isLoading;
  private readonly listeners = new Set<() => void>();

  constructor(options: ChatSessionOptions) {
    this.options = options;
    this.sleep = options.sleep ?? defaultSleep;
    this.publisher = new Publisher(options.messagePublishIntervalMs ?? 16, () => this.publishMessages());
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  update(patch: Partial<ChatSessionState>): void {
    const next = { ...this.state, ...patch };
    if ('isLoading' in patch) next.connectionState = next.isLoading ? { status: 'connected', attempt: 1 } : { status: 'idle' };
    if ('error' in patch || 'messages' in patch) {
      next.isRetryable = next.error ? (lastErrorPart(next.messages)?.retryable ?? true) : false;
    }
    next.isBusy = this.busyOf(next);
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  /** Publishes `isBusy` again after something it is derived from, outside the state, changed. */
  refreshBusy(): void {
    if (this.busyOf(this.state) !== this.state.isBusy) this.update({});
  }

  /** Schedules a publication of the assembler's messages (at once when forced). */
  publish(force = false): void {
    this.publisher.schedule(force);
  }

  private publishMessages(): void {
    const messages = this.assembler.getMessages();
    if (messages !== this.state.messages) this.update({ messages });
  }

  factoryOf(threadId: string): SessionFactory {
    return factoryForThread(this.options.factories, threadId);
  }
}
