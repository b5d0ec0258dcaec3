// The cloud transport: the library's operations as REST calls under the API
// base, and a run's events from the thread's event stream with reconnection.

import { isObject, textOf, type Json } from './json';
import type { AuthDescription } from './auth';
import { base64ToBytes, bytesToBase64 } from './bytes';
import {
  rowsToMessages,
  toBackgroundTask,
  toGitDiff,
  toRunInfo,
  toThreadInfo,
  viewOf,
} from './cloudRecords';
import {
  ConfigurationError,
  InvalidInputError,
  NetworkError,
  PROTOCOL_VERSION,
  RunNotFoundError,
  StreamExpiredError,
  ThreadNotFoundError,
  UnsupportedOperationError,
  VantorelleError,
} from './errors';
import {
  isEnvelope,
  parseFrame,
  sseFrameReader,
  webSocketFrameReader,
  WebSocketNeverOpenedError,
  type FrameReader,
  type WebSocketFactory,
  type WebSocketLike,
} from './frames';
import { abortableSleep, SdkHttpClient, type SdkHttpClientOptions, type SdkRequest, type Sleep } from './http';
import type { Attachment, RunEventEnvelope, UIMessage } from './messages';
import { TERMINAL_LIFECYCLE_EVENTS } from './messages';
import { parseAttachment } from './records';
import type {
  AgentTransport,
  BackgroundTaskOutputOptions,
  CreateThreadInput,
  ListBackgroundTasksOptions,
  ListThreadsOptions,
  MessagesOptions,
  PrepareRerunResult,
  RespondInput,
  RetryRunOptions,
  RunRef,
  StartRunInput,
  SubscribeOptions,
  ThreadPatch,
  ThreadStreamItem,
  TranscriptOptions,
  UploadAttachmentInput,
  WatchOptions,
} from './transport';
import type { AttachmentContent, BackgroundTask, BackgroundTaskOutput, GitDiff, Page, RunInfo, ThreadInfo, Transcript, TransportCapabilities } from './types';
import { isTerminalRunStatus } from './types';
import { toUIMessages } from './uiMessages';

/**
 * One path segment for an id. "." and ".." (in any spelling a URL parser
 * folds to them) would climb out of the resource, so they are refused.
 */
export function seg(id: string): string {
  if (id === '' || /^(\.|%2e){1,2}$/i.test(id)) throw new InvalidInputError(`"${id}" is not a valid id`, { field: 'id' });
  return encodeURIComponent(id);
}

export type StreamMode = 'sse' | 'websocket' | 'auto';

export interface CloudTransportOptions {
  baseUrl: string;
  auth?: AuthDescription;
  fetch?: typeof fetch;
  headers?: SdkHttpClientOptions['headers'];
  /** An HTTP client to use instead of one built from the options above. */
  http?: SdkHttpClient;
  stream?: StreamMode;
  maxReconnects?: number;
  reconnectBaseMs?: number;
  webSocket?: WebSocketFactory;
  /** For tests: the wait between reconnections. */
  sleep?: Sleep;
}

export const UNSUPPORTED_REASONS = {
  submitPrMetadata: 'pull requests are published with POST /threads/:id/pull-request',
  artifacts: 'the platform keeps no run artifacts yet',
  mcp: 'the platform has no MCP servers yet',
  backgroundApprovals: 'cloud sub-agents ask for no approvals (starting one is approved instead)',
  compact: "the platform's sessions summarize themselves",
  agentFiles: "a cloud thread's agent files are a repository's (GET /v1/repos/agents through the git host)",
  edit: 'the platform approves or rejects only',
  repoAgent: 'a repository agent on the platform names its repository (owner/name)',
} as const;

export const CLOUD_CAPABILITIES: TransportCapabilities = {
  runtime: 'cloud',
  operations: ['cancel', 'respond', 'retry', 'gitDiff', 'watchThread', 'backgroundTasks', 'attachments', 'automations', 'plugins'],
  unsupportedReasons: {
    createPr: UNSUPPORTED_REASONS.submitPrMetadata,
    submitPrMetadata: UNSUPPORTED_REASONS.submitPrMetadata,
    artifacts: UNSUPPORTED_REASONS.artifacts,
    mcp: UNSUPPORTED_REASONS.mcp,
    compact: UNSUPPORTED_REASONS.compact,
    agentFiles: UNSUPPORTED_REASONS.agentFiles,
  },
  protocolVersion: PROTOCOL_VERSION,
};

const MAX_RECONNECT_WAIT_MS = 15_000;

export const streamClosingError = (runId: string) => new NetworkError(`Event stream for run ${runId} keeps closing without progress`);

/** The request's answer, with a 404 turned into ThreadNotFoundError. */
async function threadCall<T>(threadId: string, call: Promise<T>): Promise<T> {
  try {
    return await call;
  } catch (error) {
    if (error instanceof VantorelleError && error.status === 404 && !(error instanceof ThreadNotFoundError)) {
      throw new ThreadNotFoundError(threadId, { status: 404, ...(error.requestId === undefined ? {} : { requestId: error.requestId }), cause: error });
    }
    throw error;
  }
}

/** True for the "conflict" answer some operations turn into false. */
const isConflict = (error: unknown) => error instanceof VantorelleError && error.code === 'conflict';

/** An abort controller that follows `signal`, and its release (which also aborts it, ending what used it). */
function linkedAbort(signal: AbortSignal | undefined): { controller: AbortController; release: () => void } {
  const controller = new AbortController();
  const abort = () => controller.abort(signal?.reason);
  signal?.addEventListener('abort', abort, { once: true });
  return {
    controller,
    release: () => {
      signal?.removeEventListener('abort', abort);
      controller.abort();
    },
  };
}

/** A terminal lifecycle envelope of the run itself (not of a sub-agent). */
export function isTerminalLifecycle(envelope: RunEventEnvelope): boolean {
  if (envelope.method !== 'lifecycle') return false;
  const head = envelope.params.namespace[0];
  if (head?.startsWith('tools:')) return false;
  const event = (envelope.params.data as { event?: unknown }).event;
  return (TERMINAL_LIFECYCLE_EVENTS as readonly unknown[]).includes(event);
}

function agentName(agent: StartRunInput['agent']): string | undefined {
  if (!agent) return undefined;
  if ('system' in agent) return agent.system === 'agent' ? undefined : agent.system;
  if ('plugin' in agent) return `plugin:${agent.plugin}/${agent.name}`;
  if (!agent.repo) throw new UnsupportedOperationError('repoAgent', UNSUPPORTED_REASONS.repoAgent);
  return `repo:${agent.repo}:${agent.repoPath}`;
}

/** The body of POST /threads/:id/runs. */
export function startRunBody(input: StartRunInput): Json {
  const body: Json = {};
  const run = input.input;
  body.text = typeof run === 'string' ? run : run.text;
  const attachments = typeof run === 'string' ? undefined : run.attachments;
  const model = input.options?.model;
  const metadata = model?.metadata ?? {};
  if (attachments && attachments.length > 0) {
    body.attachmentIds = attachments.map((a) => (typeof a === 'string' ? a : a.id));
    if (typeof metadata.vision === 'boolean') body.modelSupportsImages = metadata.vision;
  }
  if (model) body.model = model.id;
  if (model?.effort !== undefined) body.effort = model.effort;
  for (const key of ['max_prompt_tokens', 'max_tokens', 'supported_endpoints']) {
    if (metadata[key] !== undefined) body[key] = metadata[key];
  }
  const agent = agentName(input.agent);
  if (agent !== undefined) body.agent = agent;
  const asks = input.asks;
  if (asks?.skill !== undefined) body.skill = asks.skill;
  if (asks?.skills !== undefined) body.skills = asks.skills;
  if (asks?.subagent !== undefined) body.subagent = asks.subagent;
  if (asks?.toolHint !== undefined) body.toolHint = { servers: asks.toolHint.servers };
  return body;
}

function createThreadBody(input: CreateThreadInput): Json {
  const body: Json = {};
  const workspace = input.workspace;
  if ('environmentId' in workspace) body.environmentId = workspace.environmentId;
  else if ('repos' in workspace) body.repos = workspace.repos.map((r) => ({ url: r.repo, ...(r.ref === undefined ? {} : { branch: r.ref }) }));
  else if ('repo' in workspace) body.repos = [{ url: workspace.repo, ...(workspace.ref === undefined ? {} : { branch: workspace.ref }) }];
  else throw new ConfigurationError('A cloud thread works on repositories or an environment, not a local folder');
  if (input.title !== undefined) body.title = input.title;
  if (input.model !== undefined) body.model = input.model;
  if (input.approvals !== undefined) body.approvals = input.approvals;
  if (input.metadata !== undefined) body.metadata = input.metadata;
  return body;
}

export class CloudTransport implements AgentTransport {
  readonly runtime = 'cloud' as const;
  readonly capabilities = CLOUD_CAPABILITIES;
  readonly http: SdkHttpClient;
  private mode: 'sse' | 'websocket';
  private readonly maxReconnects: number;
  private readonly reconnectBaseMs: number;
  private readonly sleep: Sleep;
  private readonly sse: FrameReader;
  private readonly webSocket: FrameReader | null;
  /** Runs seen in views, by id. */
  private readonly runs = new Map<string, RunInfo>();
  /** Where each run's frames start in its thread's stream. */
  private readonly startPositions = new Map<string, number>();
  /** The position of the last envelope a subscription yielded, by run. */
  private readonly reached = new Map<string, { pos: number; seq: number }>();

  constructor(options: CloudTransportOptions) {
    this.http =
      options.http ??
      new SdkHttpClient({
        baseUrl: options.baseUrl,
        ...(options.auth ? { auth: options.auth } : {}),
        ...(options.fetch ? { fetch: options.fetch } : {}),
        ...(options.headers ? { headers: options.headers } : {}),
      });
    this.maxReconnects = options.maxReconnects ?? 8;
    this.reconnectBaseMs = options.reconnectBaseMs ?? 500;
    this.sleep = options.sleep ?? abortableSleep;
    this.sse = sseFrameReader(this.http);
    const factory = options.webSocket ?? defaultWebSocketFactory();
    this.webSocket = factory ? webSocketFrameReader(this.http, factory) : null;
    const requested = options.stream ?? 'auto';
    this.mode =
      this.webSocket && (requested === 'websocket' || (requested === 'auto' && this.http.authKind === 'cookie')) ? 'websocket' : 'sse';
  }

  /** The stream mode in use: "websocket" until a socket never opens, then "sse" for good. */
  get streamMode(): 'sse' | 'websocket' {
    return this.mode;
  }

  private json<T>(request: SdkRequest): Promise<T> {
    return this.http.json<T>(request);
  }

  // -------------------------------------------------------------------------
  // Threads

  /** GET /threads/:id: the thread with its active and latest runs and stream positions. */
  private async view(threadId: string, signal?: AbortSignal): Promise<Json> {
    const answer = await threadCall(threadId, this.json<unknown>({ method: 'GET', path: `/threads/${seg(threadId)}`, ...(signal ? { signal } : {}) }));
    const view = viewOf(answer);
    for (const key of ['activeRun', 'latestRun'] as const) {
      const run = view[key];
      if (isObject(run) && typeof run.id === 'string') this.runs.set(run.id, toRunInfo(run, threadId));
    }
    if (isObject(view.runStreams)) {
      for (const [runId, position] of Object.entries(view.runStreams)) {
        if (typeof position === 'number' && !this.startPositions.has(runId)) this.startPositions.set(runId, position);
      }
    }
    return isObject(answer) ? { ...view, ...answer } : view;
  }

  async createThread(input: CreateThreadInput): Promise<ThreadInfo> {
    return toThreadInfo(await this.json({ method: 'POST', path: '/threads', body: createThreadBody(input) }));
  }

  async listThreads(options: ListThreadsOptions = {}): Promise<Page<ThreadInfo>> {
    if (options.runtime === 'local') return { items: [], nextCursor: null };
    const answer = await this.json<unknown>({
      method: 'GET',
      path: '/threads',
      query: { limit: options.limit ?? 20, cursor: options.cursor, status: options.status, archived: options.archived ? 'true' : undefined },
    });
    const body = isObject(answer) ? answer : {};
    const list = Array.isArray(body.threads) ? body.threads : Array.isArray(body.items) ? body.items : [];
    return { items: list.map(toThreadInfo), nextCursor: textOf(body.nextCursor) ?? null };
  }

  async getThread(threadId: string): Promise<ThreadInfo> {
    return toThreadInfo(await this.view(threadId));
  }

  async updateThread(threadId: string, patch: ThreadPatch): Promise<ThreadInfo> {
    return toThreadInfo(await threadCall(threadId, this.json({ method: 'PATCH', path: `/threads/${seg(threadId)}`, body: patch })));
  }

  async deleteThread(threadId: string): Promise<void> {
    await threadCall(threadId, this.json({ method: 'DELETE', path: `/threads/${seg(threadId)}` }));
  }

  async getTranscript(threadId: string, options: TranscriptOptions & { fromSeq?: number } = {}): Promise<Transcript> {
    const query =
      options.fromSeq !== undefined ? { fromSeq: options.fromSeq, limit: options.limit ?? 100 } : { limit: options.limit ?? 100, beforeSeq: options.beforeSeq };
    const [view, page] = await Promise.all([
      this.view(threadId),
      threadCall(threadId, this.json<unknown>({ method: 'GET', path: `/threads/${seg(threadId)}/messages`, query })),
    ]);
    const active = isObject(view.activeRun) ? view.activeRun : undefined;
    const activeStatus = textOf(active?.status);
    const activeRunId = activeStatus === 'pending' || activeStatus === 'running' ? (textOf(active?.id) ?? null) : null;
    const body = isObject(page) ? page : {};
    const nextBeforeSeq = typeof body.nextBeforeSeq === 'number' ? body.nextBeforeSeq : null;
    return {
      status: toThreadInfo(view).status,
      messages: rowsToMessages(body.rows ?? body.messages, activeRunId),
      hasMore: body.hasMore === true,
      nextBeforeSeq,
    };
  }

  async getMessages(threadId: string, options: MessagesOptions = {}): Promise<Page<UIMessage>> {
    const beforeSeq = options.cursor === undefined ? undefined : Number(options.cursor);
    const transcript = await this.getTranscript(threadId, {
      ...(options.limit === undefined ? {} : { limit: options.limit }),
      ...(beforeSeq === undefined || Number.isNaN(beforeSeq) ? {} : { beforeSeq }),
    });
    return {
      items: toUIMessages(transcript.messages, { settled: true }),
      nextCursor: transcript.hasMore && transcript.nextBeforeSeq !== null ? String(transcript.nextBeforeSeq) : null,
    };
  }

  // -------------------------------------------------------------------------
  // Runs

  private rememberStartedRun(threadId: string, answer: unknown): RunInfo {
    const body = isObject(answer) ? answer : {};
    const run = toRunInfo(isObject(body.run) ? body.run : body, threadId);
    this.runs.set(run.id, run);
    const position = typeof body.lastPos === 'number' ? body.lastPos : 0;
    this.startPositions.set(run.id, position);
    return run;
  }

  async startRun(threadId: string, input: StartRunInput): Promise<RunInfo> {
    const body = startRunBody(input);
    const answer = await this.json<unknown>({
      method: 'POST',
      path: `/threads/${seg(threadId)}/runs`,
      body,
      ...(input.idempotencyKey ? { headers: { 'Idempotency-Key': input.idempotencyKey } } : {}),
    });
    return this.rememberStartedRun(threadId, answer);
  }

  async getRun(threadId: string, runId: string): Promise<RunInfo> {
    await this.view(threadId);
    const run = this.runs.get(runId);
    if (!run || run.threadId !== threadId) throw new RunNotFoundError(runId);
    return run;
  }

  async listRuns(threadId: string): Promise<RunInfo[]> {
    const view = await this.view(threadId);
    return isObject(view.latestRun) ? [toRunInfo(view.latestRun, threadId)] : [];
  }

  async getActiveRun(threadId: string): Promise<RunInfo | null> {
    const view = await this.view(threadId);
    return isObject(view.activeRun) ? toRunInfo(view.activeRun, threadId) : null;
  }

  private runPath(threadId: string, runId: string): string {
    if (!this.runs.has(runId)) throw new RunNotFoundError(runId);
    return `/threads/${seg(threadId)}/runs/${seg(runId)}`;
  }

  private async knownRun(threadId: string, runId: string): Promise<string> {
    if (!this.runs.has(runId)) await this.view(threadId).catch(() => undefined);
    return this.runPath(threadId, runId);
  }

  async cancelRun(threadId: string, runId: string): Promise<void> {
    await this.json({ method: 'POST', path: `${await this.knownRun(threadId, runId)}/cancel` });
  }

  async respond(threadId: string, runId: string, response: RespondInput): Promise<void> {
    if (response.decision === 'edit') throw new UnsupportedOperationError('respond', UNSUPPORTED_REASONS.edit);
    const body: Json = { decision: response.decision };
    if (response.decision === 'reject' && response.reason !== undefined) body.reason = response.reason;
    await this.json({ method: 'POST', path: `${await this.knownRun(threadId, runId)}/resume`, body });
  }

  async retryRun(threadId: string, runId: string, options: RetryRunOptions = {}): Promise<RunInfo> {
    const model = typeof options.model === 'string' ? options.model : options.model?.id;
    const answer = await this.json<unknown>({
      method: 'POST',
      path: `${await this.knownRun(threadId, runId)}/try-again`,
      body: model === undefined ? {} : { model },
    });
    return this.rememberStartedRun(threadId, answer);
  }

  async prepareRerun(threadId: string, runId: string): Promise<PrepareRerunResult> {
    return this.json<PrepareRerunResult>({ method: 'POST', path: `${await this.knownRun(threadId, runId)}/prepare-rerun`, body: {} });
  }

  submitPrMetadata(): Promise<unknown> {
    return Promise.reject(new UnsupportedOperationError('submitPrMetadata', UNSUPPORTED_REASONS.submitPrMetadata));
  }

  listArtifacts(): Promise<unknown[]> {
    return Promise.reject(new UnsupportedOperationError('artifacts', UNSUPPORTED_REASONS.artifacts));
  }

  async getGitDiff(threadId: string): Promise<GitDiff> {
    return toGitDiff(await this.json({ method: 'GET', path: `/threads/${seg(threadId)}/changes` }));
  }

  // -------------------------------------------------------------------------
  // Attachments

  async uploadAttachment(threadId: string, input: UploadAttachmentInput): Promise<Attachment> {
    return this.json<Attachment>({
      method: 'POST',
      path: `/threads/${seg(threadId)}/attachments`,
      query: { name: input.filename },
      raw: { bytes: base64ToBytes(input.data), contentType: 'application/octet-stream' },
    });
  }

  async getAttachmentContent(threadId: string, attachmentId: string): Promise<AttachmentContent> {
    const { bytes, headers } = await this.http.bytes({ method: 'GET', path: `/threads/${seg(threadId)}/attachments/${seg(attachmentId)}` });
    let attachment: Attachment | undefined;
    const header = headers.get('x-attachment');
    if (header) {
      try {
        attachment = parseAttachment(JSON.parse(decodeURIComponent(header)));
      } catch {
        attachment = undefined;
      }
    }
    attachment ??= {
      id: attachmentId,
      filename: attachmentId,
      mimeType: headers.get('content-type') || 'application/octet-stream',
      kind: 'file',
      sizeBytes: bytes.length,
    };
    return { attachment, data: bytesToBase64(bytes) };
  }

  async deleteAttachment(threadId: string, attachmentId: string): Promise<void> {
    await this.json({ method: 'DELETE', path: `/threads/${seg(threadId)}/attachments/${seg(attachmentId)}` });
  }

  // -------------------------------------------------------------------------
  // What the platform does not offer

  private mcp<T>(): Promise<T> {
    return Promise.reject(new UnsupportedOperationError('mcp', UNSUPPORTED_REASONS.mcp));
  }
  listMcpServers = () => this.mcp<never>();
  getMcpServer = () => this.mcp<never>();
  addMcpServer = () => this.mcp<never>();
  removeMcpServer = () => this.mcp<never>();
  setMcpServerEnabled = () => this.mcp<never>();
  trustMcpWorkspace = () => this.mcp<never>();
  beginMcpSignIn = () => this.mcp<never>();
  completeMcpSignIn = () => this.mcp<never>();
  cancelMcpSignIn = () => this.mcp<never>();
  signOutMcpServer = () => this.mcp<never>();
  setMcpClientSecret = () => this.mcp<never>();
  setMcpServerSecret = () => this.mcp<never>();

  respondBackgroundTask(): Promise<void> {
    return Promise.reject(new UnsupportedOperationError('respondBackgroundTask', UNSUPPORTED_REASONS.backgroundApprovals));
  }

  setBackgroundApprovals(): Promise<void> {
    return Promise.reject(new UnsupportedOperationError('setBackgroundApprovals', UNSUPPORTED_REASONS.backgroundApprovals));
  }

  compactThread(): Promise<unknown> {
    return Promise.reject(new UnsupportedOperationError('compact', UNSUPPORTED_REASONS.compact));
  }

  listAgentFiles(): Promise<never> {
    return Promise.reject(new UnsupportedOperationError('agentFiles', UNSUPPORTED_REASONS.agentFiles));
  }

  // -------------------------------------------------------------------------
  // Background tasks

  private taskThread(operation: string, threadId: string | undefined): string {
    if (!threadId) {
      throw new ConfigurationError(`${operation}: a cloud thread's background tasks are read through its thread (agent.backgroundTasks())`);
    }
    return threadId;
  }

  async listBackgroundTasks(threadId: string, options: ListBackgroundTasksOptions = {}): Promise<BackgroundTask[]> {
    const id = this.taskThread('listBackgroundTasks', threadId);
    const answer = await threadCall(id, this.json<unknown>({ method: 'GET', path: `/threads/${seg(id)}/tasks` }));
    const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.tasks) ? answer.tasks : [];
    let tasks = list.map((record) => toBackgroundTask(record, id)).filter((task): task is BackgroundTask => task !== null);
    if (options.running) tasks = tasks.filter((task) => task.status === 'running' || task.status === 'waiting');
    const time = (task: BackgroundTask) => (task.startedAt ? Date.parse(task.startedAt) : 0);
    return tasks.sort((a, b) => time(b) - time(a));
  }

  async getBackgroundTaskOutput(threadId: string, taskId: string, options: BackgroundTaskOutputOptions = {}): Promise<BackgroundTaskOutput> {
    const id = this.taskThread('getBackgroundTaskOutput', threadId);
    const answer = await this.json<unknown>({ method: 'GET', path: `/threads/${seg(id)}/tasks/${seg(taskId)}/output` });
    const body = isObject(answer) ? answer : {};
    let text = textOf(body.text) ?? textOf(body.output) ?? '';
    let truncated = body.truncated === true;
    const max = options.maxChars;
    if (max !== undefined && max >= 0 && text.length > max) {
      text = text.slice(text.length - max);
      truncated = true;
    }
    return { id: taskId, available: body.available !== false, text, truncated, outputFile: null };
  }

  async stopBackgroundTask(threadId: string, taskId: string): Promise<boolean> {
    const id = this.taskThread('stopBackgroundTask', threadId);
    try {
      await this.json({ method: 'POST', path: `/threads/${seg(id)}/tasks/${seg(taskId)}/stop`, body: {} });
      return true;
    } catch (error) {
      if (isConflict(error)) return false;
      throw error;
    }
  }

  async backgroundWaiting(threadId: string): Promise<number> {
    const id = this.taskThread('backgroundWaiting', threadId);
    const waiting = (await this.view(id)).backgroundWaiting;
    return typeof waiting === 'number' && waiting > 0 ? waiting : 0;
  }

  async continueBackground(threadId: string): Promise<boolean> {
    const id = this.taskThread('continueBackground', threadId);
    try {
      await this.json({ method: 'POST', path: `/threads/${seg(id)}/background/continue`, body: {} });
      return true;
    } catch (error) {
      if (isConflict(error)) return false;
      throw error;
    }
  }

  // -------------------------------------------------------------------------
  // Streams

  /** The frames of one connection, falling back to server-sent events for good when a socket never opens. */
  private async *frames(threadId: string, after: number, signal: AbortSignal): AsyncGenerator<string> {
    const path = `/threads/${seg(threadId)}/stream`;
    if (this.mode === 'websocket' && this.webSocket) {
      try {
        yield* this.webSocket(path, after, signal);
        return;
      } catch (error) {
        if (!(error instanceof WebSocketNeverOpenedError)) throw error;
        this.mode = 'sse';
      }
    }
    yield* this.sse(path, after, signal);
  }

  /** Waits before reconnecting (not at all after progress); false when aborted meanwhile. */
  private async beforeReconnect(failures: number, signal: AbortSignal): Promise<boolean> {
    if (failures === 0) return true;
    try {
      await this.sleep(Math.min(this.reconnectBaseMs * 2 ** (failures - 1), MAX_RECONNECT_WAIT_MS), signal);
      return true;
    } catch {
      return false;
    }
  }

  async *subscribe(run: RunRef, options: SubscribeOptions = {}, signal?: AbortSignal): AsyncGenerator<RunEventEnvelope> {
    if (signal?.aborted) return;
    const { controller, release } = linkedAbort(signal);
    let position = this.startPositions.get(run.id);
    if (position === undefined) {
      await this.view(run.threadId, controller.signal).catch(() => undefined);
      position = this.startPositions.get(run.id) ?? 0;
    }
    let afterSeq = options.afterSeq ?? -1;
    // Where an earlier subscription got to: nothing before it is needed when the caller has that much already.
    const reached = this.reached.get(run.id);
    if (reached && reached.seq <= afterSeq && reached.pos > position) position = reached.pos;
    let failures = 0;
    try {
      while (!controller.signal.aborted) {
        let progress = false;
        let ended = false;
        try {
          for await (const text of this.frames(run.threadId, position, controller.signal)) {
            const frame = parseFrame(text);
            if (!frame || frame.pos <= position) continue;
            position = frame.pos;
            progress = true;
            if (frame.run !== run.id) continue;
            if (frame.type === 'terminal') {
              ended = true;
              break;
            }
            const envelope = frame.event;
            if (!isEnvelope(envelope) || envelope.seq <= afterSeq) continue;
            afterSeq = envelope.seq;
            this.reached.set(run.id, { pos: frame.pos, seq: envelope.seq });
            yield envelope;
            if (isTerminalLifecycle(envelope)) {
              ended = true;
              break;
            }
          }
        } catch (error) {
          if (controller.signal.aborted) return;
          if (error instanceof VantorelleError && error.status === 410) throw new StreamExpiredError(run.id, { cause: error });
          if (error instanceof VantorelleError && !error.retryable) throw error;
          // A dropped connection: reconnect below.
        }
        if (ended || controller.signal.aborted) return;
        failures = progress ? 0 : failures + 1;
        if (failures >= 2) {
          const current = await this.getRun(run.threadId, run.id).catch((error: unknown) => {
            if (error instanceof VantorelleError && !error.retryable) throw error;
            return undefined;
          });
          if (current && (isTerminalRunStatus(current.status) || current.status === 'interrupted')) return;
        }
        if (failures > this.maxReconnects) throw streamClosingError(run.id);
        if (!(await this.beforeReconnect(failures, controller.signal))) return;
      }
    } finally {
      release();
    }
  }

  async *watchThread(threadId: string, signal?: AbortSignal, options: WatchOptions = {}): AsyncGenerator<ThreadStreamItem> {
    if (signal?.aborted) return;
    const { controller, release } = linkedAbort(signal);
    try {
      let view = await this.view(threadId, controller.signal);
      let position = typeof view.lastPos === 'number' ? view.lastPos : 0;
      const known = new Set<string>();
      for (const key of ['activeRun', 'latestRun'] as const) {
        const run = view[key];
        if (isObject(run) && typeof run.id === 'string') known.add(run.id);
      }
      if (options.includeActive && isObject(view.activeRun)) yield { type: 'run', run: toRunInfo(view.activeRun, threadId) };
      let failures = 0;
      while (!controller.signal.aborted) {
        let progress = false;
        try {
          for await (const text of this.frames(threadId, position, controller.signal)) {
            const frame = parseFrame(text);
            if (!frame || frame.pos <= position) continue;
            const runId = textOf(frame.run);
            const newRun = runId !== undefined && runId !== 'thread' && !known.has(runId);
            if (newRun) {
              // A new run's first frame counts as seen only once the view that names the run has
              // been read: a read that fails leaves the position before the frame, and the next
              // connection brings the frame, and so the run, again.
              view = await this.view(threadId, controller.signal);
              known.add(runId);
              if (!this.startPositions.has(runId)) this.startPositions.set(runId, position);
            }
            position = frame.pos;
            progress = true;
            if (runId === 'thread') {
              if (isEnvelope(frame.event)) yield { type: 'event', event: frame.event };
              continue;
            }
            const run = newRun ? this.runs.get(runId) : undefined;
            if (run) yield { type: 'run', run };
          }
        } catch (error) {
          if (controller.signal.aborted) return;
          if (error instanceof VantorelleError && !error.retryable) throw error;
        }
        failures = progress ? 0 : failures + 1;
        if (!(await this.beforeReconnect(failures, controller.signal))) return;
      }
    } finally {
      release();
    }
  }

  dispose(): Promise<void> {
    return Promise.resolve();
  }
}

function defaultWebSocketFactory(): WebSocketFactory | undefined {
  const WebSocketClass = (globalThis as { WebSocket?: new (url: string) => WebSocketLike }).WebSocket;
  if (!WebSocketClass) return undefined;
  return (url) => new WebSocketClass(url);
}
