// One agent per thread, over the cloud transport or the local runtime.

import type { AuthDescription } from './auth';
import { base64ToBytes, bytesToBase64, joinBytes } from './bytes';
import { CloudTransport, type StreamMode } from './cloud';
import { ConfigurationError, UnsupportedOperationError, VantorelleError } from './errors';
import type { WebSocketFactory } from './frames';
import type { SdkHttpClientOptions } from './http';
import { localRuntimeHost, type LocalOptions } from './local/host';
import type { RunEventEnvelope, UIMessage } from './messages';
import { AgentRun, type AutoAnswer, type RunContext } from './run';
import type { RunResult } from './deriver';
import type {
  AgentRef,
  AgentTransport,
  AttachmentRef,
  BackgroundTaskOutputOptions,
  CreateThreadInput,
  HitlSetting,
  ListBackgroundTasksOptions,
  MessagesOptions,
  ModelChoice,
  RunAsks,
  StartRunInput,
  ThreadWorkspaceInput,
  TranscriptOptions,
  WatchOptions,
} from './transport';
import { runtimeOfThread } from './transport';
import type { Attachment } from './messages';
import type { ThreadInfo } from './types';

export const MAX_CLOUD_REPOS = 10;

export type RepoOption = string | { repo: string; ref?: string };

export interface CloudAgentOptions {
  baseUrl: string;
  auth?: AuthDescription;
  fetch?: typeof fetch;
  headers?: SdkHttpClientOptions['headers'];
  stream?: StreamMode;
  maxReconnects?: number;
  reconnectBaseMs?: number;
  webSocket?: WebSocketFactory;
  repos?: RepoOption[];
  environmentId?: string;
  /** "commands": the cloud asks before running commands. */
  approvals?: 'commands';
}

export interface SendDefaults {
  agent?: AgentRef;
  model?: string | ModelChoice;
  mode?: string;
  hitl?: HitlSetting;
  createPr?: boolean;
}

export interface AgentOptions extends SendDefaults {
  cloud?: CloudAgentOptions;
  local?: LocalOptions;
  mcpServers?: Record<string, unknown>;
  threadId?: string;
  title?: string;
  metadata?: Record<string, unknown>;
  /** Answers approval requests without asking (the local option `canUseTool` does the same). */
  autoAnswer?: AutoAnswer;
  /** Whether `close` disposes the transport (default true). */
  dispose?: boolean;
  /** An existing transport, instead of one made from `cloud` or `local`. */
  transport?: AgentTransport;
}

export interface SendOptions extends Omit<SendDefaults, 'agent'> {
  agent?: AgentRef;
  attachments?: AttachmentRef[];
  skill?: string;
  skills?: string[];
  subagent?: string;
  toolHint?: { servers: string[] };
  idempotencyKey?: string;
  onEvent?: (envelope: RunEventEnvelope) => void | Promise<void>;
}

export type SendInput = string | { text: string; attachments?: AttachmentRef[] };

const modelChoice = (model: string | ModelChoice | undefined): ModelChoice | undefined =>
  model === undefined ? undefined : typeof model === 'string' ? { id: model } : model;

const repoRef = (repo: RepoOption) => (typeof repo === 'string' ? { repo } : repo);

function validate(options: AgentOptions): 'cloud' | 'local' {
  const hasCloud = options.cloud !== undefined;
  const hasLocal = options.local !== undefined;
  if (hasCloud && hasLocal) throw new ConfigurationError('Pass exactly one of `cloud` or `local`, not both');
  if (!hasCloud && !hasLocal) throw new ConfigurationError('Pass exactly one of `cloud` or `local`');
  const given = hasCloud ? 'cloud' : 'local';
  if (options.threadId !== undefined) {
    const runtime = runtimeOfThread(options.threadId);
    if (runtime !== given) throw new ConfigurationError(`Thread ${options.threadId} is a ${runtime} thread but \`${given}\` options were passed`);
  }
  if (options.cloud) {
    const { repos, environmentId } = options.cloud;
    if (repos !== undefined && repos.length > 0 && environmentId !== undefined) {
      throw new ConfigurationError('`cloud.repos` and `cloud.environmentId` are mutually exclusive');
    }
    if (repos !== undefined && repos.length > MAX_CLOUD_REPOS) throw new ConfigurationError(`\`cloud.repos\`: at most ${MAX_CLOUD_REPOS} repositories`);
  }
  if (options.local && (typeof options.local.cwd !== 'string' || options.local.cwd.trim() === '')) {
    throw new ConfigurationError('`local.cwd` is required');
  }
  return given;
}

function cloudWorkspace(cloud: CloudAgentOptions): ThreadWorkspaceInput {
  const repos = (cloud.repos ?? []).map(repoRef);
  if (repos.length > 1) return { repos };
  if (repos[0]) return repos[0];
  if (cloud.environmentId !== undefined) return { environmentId: cloud.environmentId };
  throw new ConfigurationError('`cloud.repos` or `cloud.environmentId` is needed to create a thread');
}

export class Agent {
  private readonly runs = new Set<AgentRun>();
  private closed = false;

  private constructor(
    readonly transport: AgentTransport,
    private info: ThreadInfo,
    private readonly defaults: SendDefaults,
    private readonly autoAnswer: AutoAnswer | undefined,
    private readonly disposeOnClose: boolean,
  ) {}

  /** Opens the thread named by `threadId`, or creates one. */
  static async create(options: AgentOptions): Promise<Agent> {
    const kind = options.transport ? options.transport.runtime : validate(options);
    if (options.transport && options.threadId !== undefined && runtimeOfThread(options.threadId) !== kind) {
      throw new ConfigurationError(`Thread ${options.threadId} is a ${runtimeOfThread(options.threadId)} thread but \`${kind}\` options were passed`);
    }
    const defaults: SendDefaults = { agent: options.agent ?? { system: 'agent' } };
    if (options.model !== undefined) defaults.model = options.model;
    if (options.mode !== undefined) defaults.mode = options.mode;
    if (options.hitl !== undefined) defaults.hitl = options.hitl;
    if (options.createPr !== undefined) defaults.createPr = options.createPr;
    const canUseTool = options.local?.canUseTool;
    const autoAnswer: AutoAnswer | undefined =
      options.autoAnswer ??
      (canUseTool
        ? (request) => {
            const payload = (request.payload ?? {}) as { toolName?: unknown; input?: unknown };
            return canUseTool({
              interruptId: request.interruptId,
              payload: request.payload,
              ...(typeof payload.toolName === 'string' ? { toolName: payload.toolName } : {}),
              ...(payload.input === undefined ? {} : { input: payload.input }),
            });
          }
        : undefined);

    let transport = options.transport;
    if (!transport && kind === 'cloud' && options.cloud) {
      const cloud = options.cloud;
      transport = new CloudTransport({
        baseUrl: cloud.baseUrl,
        ...(cloud.auth ? { auth: cloud.auth } : {}),
        ...(cloud.fetch ? { fetch: cloud.fetch } : {}),
        ...(cloud.headers ? { headers: cloud.headers } : {}),
        ...(cloud.stream ? { stream: cloud.stream } : {}),
        ...(cloud.maxReconnects === undefined ? {} : { maxReconnects: cloud.maxReconnects }),
        ...(cloud.reconnectBaseMs === undefined ? {} : { reconnectBaseMs: cloud.reconnectBaseMs }),
        ...(cloud.webSocket ? { webSocket: cloud.webSocket } : {}),
      });
    }
    if (!transport && options.local) {
      transport = await localRuntimeHost().createLocalTransport({
        local: options.local,
        ...(options.mcpServers === undefined ? {} : { mcpServers: options.mcpServers }),
      });
    }
    if (!transport) throw new ConfigurationError('Pass exactly one of `cloud` or `local`');

    try {
      let info: ThreadInfo;
      if (options.threadId !== undefined) {
        info = await transport.getThread(options.threadId);
      } else {
        let workspace: ThreadWorkspaceInput;
        if (options.local) workspace = { cwd: options.local.cwd };
        else if (options.cloud) workspace = cloudWorkspace(options.cloud);
        else throw new ConfigurationError('A new thread needs `cloud` or `local` options');
        const input: CreateThreadInput = { workspace };
        if (options.title !== undefined) input.title = options.title;
        if (options.metadata !== undefined) input.metadata = options.metadata;
        if (options.cloud?.approvals) input.approvals = options.cloud.approvals;
        info = await transport.createThread(input);
      }
      return new Agent(transport, info, defaults, autoAnswer, options.dispose ?? true);
    } catch (error) {
      if (options.local && !options.transport) await transport.dispose().catch(() => undefined);
      throw error;
    }
  }

  /** `create` for an existing thread. */
  static resume(threadId: string, options: Omit<AgentOptions, 'threadId'>): Promise<Agent> {
    return Agent.create({ ...options, threadId });
  }

  /** Creates an agent, sends one input, waits for the result and closes. */
  static async prompt(input: SendInput, options: AgentOptions & { send?: SendOptions }): Promise<RunResult> {
    const agent = await Agent.create(options);
    try {
      return await (await agent.send(input, options.send)).wait();
    } finally {
      await agent.close();
    }
  }

  get threadId(): string {
    return this.info.id;
  }

  get thread(): ThreadInfo {
    return this.info;
  }

  get runtime() {
    return this.transport.runtime;
  }

  private context(onEvent?: SendOptions['onEvent']): RunContext {
    return {
      transport: this.transport,
      ...(this.autoAnswer ? { autoAnswer: this.autoAnswer } : {}),
      ...(onEvent ? { onEvent } : {}),
    };
  }

  private track(run: AgentRun): AgentRun {
    this.runs.add(run);
    run.pump();
    return run;
  }

  async send(input: SendInput, options: SendOptions = {}): Promise<AgentRun> {
    const text = typeof input === 'string' ? input : input.text;
    const attachments = options.attachments ?? (typeof input === 'string' ? undefined : input.attachments);
    const model = modelChoice(options.model ?? this.defaults.model);
    const runOptions: StartRunInput['options'] = {};
    if (model) runOptions.model = model;
    const mode = options.mode ?? this.defaults.mode;
    if (mode !== undefined) runOptions.mode = mode;
    const hitl = options.hitl ?? this.defaults.hitl;
    if (hitl !== undefined) runOptions.hitl = hitl;
    const createPr = options.createPr ?? this.defaults.createPr;
    if (createPr !== undefined) runOptions.createPr = createPr;
    const asks: RunAsks = {};
    if (options.skill !== undefined) asks.skill = options.skill;
    if (options.skills !== undefined && options.skills.length > 0) asks.skills = options.skills;
    if (options.subagent !== undefined) asks.subagent = options.subagent;
    if (options.toolHint !== undefined) asks.toolHint = options.toolHint;
    const request: StartRunInput = {
      input: attachments && attachments.length > 0 ? { text, attachments } : text,
      agent: options.agent ?? this.defaults.agent ?? { system: 'agent' },
      options: runOptions,
      idempotencyKey: options.idempotencyKey ?? crypto.randomUUID(),
    };
    if (Object.keys(asks).length > 0) request.asks = asks;
    const record = await this.transport.startRun(this.threadId, request);
    return this.track(new AgentRun(record, this.context(options.onEvent)));
  }

  async activeRun(): Promise<AgentRun | null> {
    const record = await this.transport.getActiveRun(this.threadId);
    return record ? this.track(new AgentRun(record, this.context())) : null;
  }

  async getRun(runId: string): Promise<AgentRun> {
    const record = await this.transport.getRun(this.threadId, runId);
    if (record.threadId !== this.threadId) {
      throw new VantorelleError(`Run ${runId} does not belong to thread ${this.threadId}`, { code: 'not_found', status: 404 });
    }
    return this.track(new AgentRun(record, this.context()));
  }

  listRuns() {
    return this.transport.listRuns(this.threadId);
  }

  messages(options?: MessagesOptions): Promise<{ items: UIMessage[]; nextCursor: string | null }> {
    return this.transport.getMessages(this.threadId, options);
  }

  transcript(options?: TranscriptOptions) {
    return this.transport.getTranscript(this.threadId, options);
  }

  gitDiff() {
    return this.transport.getGitDiff(this.threadId);
  }

  uploadAttachment(input: { filename: string; mimeType?: string; bytes: Uint8Array }): Promise<Attachment> {
    return this.transport.uploadAttachment(this.threadId, {
      filename: input.filename,
      ...(input.mimeType === undefined ? {} : { mimeType: input.mimeType }),
      data: bytesToBase64(input.bytes),
    });
  }

  /** An attachment's bytes, read slice by slice when the runtime answers in slices. */
  async attachmentContent(attachmentId: string): Promise<{ attachment: Attachment; bytes: Uint8Array }> {
    let content = await this.transport.getAttachmentContent(this.threadId, attachmentId);
    const attachment = content.attachment;
    const slices: Uint8Array[] = [];
    let end = content.offset ?? 0;
    for (;;) {
      const bytes = base64ToBytes(content.data);
      slices.push(bytes);
      end += bytes.length;
      const next = content.nextOffset;
      if (typeof next !== 'number') break;
      // Each slice goes on where the last one ended, or the reading would repeat or skip bytes.
      if (bytes.length === 0 || next !== end) {
        throw new VantorelleError(`Attachment ${attachmentId} was answered out of order: after byte ${String(end)} the next slice starts at ${String(next)}`, {
          code: 'protocol_error',
        });
      }
      content = await this.transport.getAttachmentContent(this.threadId, attachmentId, { offset: next });
    }
    return { attachment, bytes: slices.length === 1 ? (slices[0] as Uint8Array) : joinBytes(slices) };
  }

  removeAttachment(attachmentId: string) {
    return this.transport.deleteAttachment(this.threadId, attachmentId);
  }

  backgroundTasks(options?: ListBackgroundTasksOptions) {
    return this.transport.listBackgroundTasks(this.threadId, options);
  }

  backgroundTaskOutput(taskId: string, options?: BackgroundTaskOutputOptions) {
    return this.transport.getBackgroundTaskOutput(this.threadId, taskId, options);
  }

  stopBackgroundTask(taskId: string) {
    return this.transport.stopBackgroundTask(this.threadId, taskId);
  }

  backgroundWaiting() {
    return this.transport.backgroundWaiting(this.threadId);
  }

  continueBackground() {
    return this.transport.continueBackground(this.threadId);
  }

  compact() {
    return this.transport.compactThread(this.threadId);
  }

  watchThread(signal?: AbortSignal, options?: WatchOptions) {
    if (!this.transport.watchThread) throw new UnsupportedOperationError('watchThread', 'this runtime has no thread stream');
    return this.transport.watchThread(this.threadId, signal, options);
  }

  /** Closes the agent's runs, then disposes the transport. */
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    for (const run of this.runs) run.close();
    this.runs.clear();
    if (this.disposeOnClose) await this.transport.dispose();
  }
}
