// The operations every transport offers, the same for the cloud service and
// the local runtime. On the local runtime each call travels as
// {"t":"call","method":NAME,"args":[...]} with the positional arguments below
// (trailing undefined ones removed); `protocol/local-runtime/calls/` holds a
// fixture per method.

import type { Attachment, RunEventEnvelope, UIMessage } from './messages';
import type {
  AgentFile,
  AttachmentContent,
  AttachmentSliceOptions,
  BackgroundTask,
  BackgroundTaskOutput,
  GitDiff,
  Page,
  RunInfo,
  Runtime,
  ThreadInfo,
  Transcript,
  TransportCapabilities,
} from './types';

/** The 42 call methods, in protocol order. */
export const CALL_METHODS = [
  'createThread',
  'listThreads',
  'getThread',
  'getMessages',
  'getTranscript',
  'deleteThread',
  'updateThread',
  'startRun',
  'getRun',
  'listRuns',
  'getActiveRun',
  'cancelRun',
  'respond',
  'retryRun',
  'prepareRerun',
  'submitPrMetadata',
  'listArtifacts',
  'getGitDiff',
  'uploadAttachment',
  'getAttachmentContent',
  'deleteAttachment',
  'listMcpServers',
  'getMcpServer',
  'addMcpServer',
  'removeMcpServer',
  'setMcpServerEnabled',
  'trustMcpWorkspace',
  'beginMcpSignIn',
  'completeMcpSignIn',
  'cancelMcpSignIn',
  'signOutMcpServer',
  'setMcpClientSecret',
  'setMcpServerSecret',
  'listBackgroundTasks',
  'getBackgroundTaskOutput',
  'stopBackgroundTask',
  'respondBackgroundTask',
  'setBackgroundApprovals',
  'backgroundWaiting',
  'continueBackground',
  'compactThread',
  'listAgentFiles',
] as const;

export type CallMethod = (typeof CALL_METHODS)[number];

// ---------------------------------------------------------------------------
// Arguments

export interface RepositoryRef {
  repo: string;
  ref?: string;
}

/** Where a new thread works: one repository, several, an environment, or a local folder. */
export type ThreadWorkspaceInput = RepositoryRef | { repos: RepositoryRef[] } | { environmentId: string } | { cwd: string };

export interface CreateThreadInput {
  workspace: ThreadWorkspaceInput;
  title?: string;
  model?: string;
  /** "commands": the cloud asks before running commands. */
  approvals?: 'commands';
  metadata?: Record<string, unknown>;
}

export interface ListThreadsOptions {
  runtime?: Runtime;
  limit?: number;
  cursor?: string;
  status?: string;
  archived?: boolean;
}

export interface ThreadPatch {
  title?: string;
  pinned?: boolean;
  archived?: boolean;
}

export interface TranscriptOptions {
  limit?: number;
  beforeSeq?: number;
}

export interface MessagesOptions {
  limit?: number;
  /** The `nextCursor` of the previous (newer) page. */
  cursor?: string;
}

/** The agent a run uses: a system agent, a repository's, or a plugin's. */
export type AgentRef = { system: string } | { repo: string; repoPath: string } | { plugin: string; name: string };

export interface ModelChoice {
  id: string;
  effort?: string;
  /** The model list's record: `vision`, `max_prompt_tokens`, `max_tokens`, `supported_endpoints`. */
  metadata?: Record<string, unknown>;
}

/** How the agent asks before acting: "writes" (default), "never", "always", or {ask: [tool names]}. */
export type HitlSetting = boolean | 'writes' | 'never' | 'always' | { ask: string[] };

export interface RunOptions {
  model?: ModelChoice;
  mode?: string;
  hitl?: HitlSetting;
  createPr?: boolean;
  /** Images as data: URLs. */
  images?: string[];
}

export interface RunAsks {
  skill?: string;
  skills?: string[];
  subagent?: string;
  toolHint?: { servers: string[] };
}

export type AttachmentRef = string | Pick<Attachment, 'id'>;

/**
 * What a run starts from: the text, or the text with the id of the request
 * message the page shows for it (the local runtime stores the request under
 * that id; the cloud names its messages itself) and the attached files.
 */
export type RunInput = string | { text: string; id?: string; attachments?: AttachmentRef[] };

export interface StartRunInput {
  input: RunInput;
  agent?: AgentRef;
  options?: RunOptions;
  idempotencyKey?: string;
  asks?: RunAsks;
}

export type RespondInput =
  | { decision: 'approve'; interruptId?: string }
  | { decision: 'reject'; reason?: string; interruptId?: string }
  | { decision: 'edit'; args: Record<string, unknown>; interruptId?: string };

export type Decision = RespondInput['decision'];

export interface RetryRunOptions {
  model?: ModelChoice | string;
}

export interface PrepareRerunResult {
  runId: string;
  text: string;
  model: string | null;
  attachmentIds: string[];
  [key: string]: unknown;
}

export interface UploadAttachmentInput {
  filename: string;
  mimeType?: string;
  /** The bytes, base64. */
  data: string;
}

export interface ListBackgroundTasksOptions {
  /** Only running tasks (waiting ones count as running). */
  running?: boolean;
}

export interface BackgroundTaskOutputOptions {
  maxChars?: number;
}

export type McpScope = 'user' | 'project';

export interface McpServerRecord {
  name: string;
  [key: string]: unknown;
}

/** A problem of one of the MCP files, with the server it concerns when it is one server's. */
export interface McpProblem {
  file: string;
  server: string | null;
  message: string;
}

/** What listMcpServers answers: the servers of the user's and the folder's files, their files' problems, the folder's trust. */
export interface McpServerListing {
  servers: McpServerRecord[];
  problems: McpProblem[];
  workspaceTrusted: boolean;
}

export type McpSignInStart = { status: 'authorized'; server: McpServerRecord } | { id: string; authorizationUrl: string };

export interface ListAgentFilesOptions {
  q?: string;
}

// ---------------------------------------------------------------------------
// Streams

export interface RunRef {
  id: string;
  threadId: string;
}

export interface SubscribeOptions {
  /** Only envelopes with a greater seq (-1: from the start). */
  afterSeq?: number;
}

export interface WatchOptions {
  /** Announce the thread's active run first. */
  includeActive?: boolean;
}

/** What a thread stream carries: runs as they appear and change, thread records and events. */
export type ThreadStreamItem =
  | { type: 'run'; run: RunInfo }
  | { type: 'thread'; thread: ThreadInfo }
  | { type: 'event'; event: RunEventEnvelope };

// ---------------------------------------------------------------------------
// The transport

export interface AgentTransport {
  readonly runtime: Runtime;
  readonly capabilities: TransportCapabilities;

  createThread(input: CreateThreadInput): Promise<ThreadInfo>;
  listThreads(options?: ListThreadsOptions): Promise<Page<ThreadInfo>>;
  getThread(threadId: string): Promise<ThreadInfo>;
  getMessages(threadId: string, options?: MessagesOptions): Promise<Page<UIMessage>>;
  getTranscript(threadId: string, options?: TranscriptOptions): Promise<Transcript>;
  deleteThread(threadId: string): Promise<void>;
  updateThread(threadId: string, patch: ThreadPatch): Promise<ThreadInfo>;

  startRun(threadId: string, input: StartRunInput): Promise<RunInfo>;
  getRun(threadId: string, runId: string): Promise<RunInfo>;
  listRuns(threadId: string): Promise<RunInfo[]>;
  getActiveRun(threadId: string): Promise<RunInfo | null>;
  cancelRun(threadId: string, runId: string): Promise<void>;
  respond(threadId: string, runId: string, response: RespondInput): Promise<void>;
  retryRun(threadId: string, runId: string, options?: RetryRunOptions): Promise<RunInfo>;
  prepareRerun(threadId: string, runId: string): Promise<PrepareRerunResult>;
  submitPrMetadata(threadId: string, runId: string, metadata: Record<string, unknown>): Promise<unknown>;
  listArtifacts(threadId: string, runId: string): Promise<unknown[]>;
  getGitDiff(threadId: string): Promise<GitDiff>;

  uploadAttachment(threadId: string, input: UploadAttachmentInput): Promise<Attachment>;
  /** One attachment's bytes: the whole of them, or (local runtime) one slice with the next slice's offset. */
  getAttachmentContent(threadId: string, attachmentId: string, options?: AttachmentSliceOptions): Promise<AttachmentContent>;
  deleteAttachment(threadId: string, attachmentId: string): Promise<void>;

  listMcpServers(options?: { connect?: boolean }): Promise<McpServerListing>;
  getMcpServer(name: string): Promise<McpServerRecord>;
  addMcpServer(input: { name: string; scope: McpScope; entry: Record<string, unknown> }): Promise<McpServerRecord>;
  removeMcpServer(input: { name: string; scope: McpScope }): Promise<void>;
  setMcpServerEnabled(input: { name: string; enabled: boolean }): Promise<McpServerRecord>;
  trustMcpWorkspace(): Promise<void>;
  beginMcpSignIn(name: string): Promise<McpSignInStart>;
  completeMcpSignIn(input: { id: string }): Promise<McpServerRecord>;
  cancelMcpSignIn(id: string): Promise<void>;
  signOutMcpServer(name: string): Promise<McpServerRecord>;
  setMcpClientSecret(input: { name: string; secret: string | null }): Promise<McpServerRecord>;
  setMcpServerSecret(input: { name: string; key: string; value: string | null }): Promise<McpServerRecord>;

  listBackgroundTasks(threadId: string, options?: ListBackgroundTasksOptions): Promise<BackgroundTask[]>;
  getBackgroundTaskOutput(threadId: string, taskId: string, options?: BackgroundTaskOutputOptions): Promise<BackgroundTaskOutput>;
  stopBackgroundTask(threadId: string, taskId: string): Promise<boolean>;
  respondBackgroundTask(threadId: string, taskId: string, response: RespondInput): Promise<void>;
  setBackgroundApprovals(threadId: string, options: Record<string, unknown>): Promise<void>;
  backgroundWaiting(threadId: string): Promise<number>;
  continueBackground(threadId: string): Promise<boolean>;
  compactThread(threadId: string): Promise<unknown>;
  listAgentFiles(options?: ListAgentFilesOptions): Promise<AgentFile[]>;

  /** A run's envelopes, from `afterSeq` on, ending with the run (or the signal). */
  subscribe(run: RunRef, options?: SubscribeOptions, signal?: AbortSignal): AsyncIterable<RunEventEnvelope>;
  /** A thread's runs and events as they appear, until the signal ends it. */
  watchThread?(threadId: string, signal?: AbortSignal, options?: WatchOptions): AsyncIterable<ThreadStreamItem>;
  dispose(): Promise<void>;
}

/** The calls of the transport with their argument lists: what the local runtime receives. */
export type TransportCalls = { [M in CallMethod]: AgentTransport[M] };

export type CallArgs<M extends CallMethod> = Parameters<TransportCalls[M]>;
export type CallResult<M extends CallMethod> = Awaited<ReturnType<TransportCalls[M]>>;

/** Tells a thread's runtime by its id. */
export const runtimeOfThread = (threadId: string): Runtime => (threadId.startsWith('local-') ? 'local' : 'cloud');
