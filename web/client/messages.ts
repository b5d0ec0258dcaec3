// Run events and transcript messages: the shapes a run produces (from the
// cloud stream or the local runtime) and the messages the transcript shows.
//
// These names are shared with the transcript and the chat session; keep them
// stable. Event data is read leniently: every member of a `*Data` record is
// optional or loosely typed on purpose, because it arrives from a peer.

// ---------------------------------------------------------------------------
// Envelopes

/** The event streams a run's envelopes are sorted into. */
export type RunEventMethod =
  | 'lifecycle'
  | 'messages'
  | 'tools'
  | 'updates'
  | 'values'
  | 'input'
  | 'errors'
  | 'custom'
  | `custom:${string}`;

export interface RunEventParams<TData extends object = Record<string, unknown>> {
  /**
   * Where the event happened: empty for the run itself; a first element
   * beginning "tools:" marks a sub-agent started by that tool call.
   */
  namespace: string[];
  data: TData;
  /** Milliseconds since the epoch (the local runtime) or an ISO text. */
  timestamp: number | string;
}

/** One event of a run. `seq` increases within the run. */
export interface RunEventEnvelope<TData extends object = Record<string, unknown>> {
  type: 'event';
  seq: number;
  method: RunEventMethod;
  params: RunEventParams<TData>;
}

/** The prefix of a namespace element that marks a sub-agent. */
export const SUBAGENT_NAMESPACE_PREFIX = 'tools:';

/** Terminal lifecycle events of a run's root namespace. */
export const TERMINAL_LIFECYCLE_EVENTS = ['completed', 'failed', 'interrupted'] as const;

// ---------------------------------------------------------------------------
// Event data by method

export type LifecycleEventName = 'started' | 'running' | 'completed' | 'failed' | 'interrupted' | 'cancelled';

export interface LifecycleEventData {
  event: LifecycleEventName | (string & {});
  runId?: string;
  threadId?: string;
  error?: { message?: string; retryable?: boolean; code?: string } | null;
  [key: string]: unknown;
}

/** A content block as it starts or finishes. */
export interface ContentBlock {
  type?: 'text' | 'reasoning' | 'tool_call' | (string & {});
  id?: string;
  name?: string;
  args?: unknown;
  text?: string;
  [key: string]: unknown;
}

export interface TextDelta {
  type: 'text-delta';
  text?: string;
}

export interface ReasoningDelta {
  type: 'reasoning-delta';
  reasoning?: string;
}

export interface ToolCallChunkFields {
  type?: 'tool_call_chunk' | (string & {});
  id?: string;
  name?: string;
  partial_json?: string;
  [key: string]: unknown;
}

export interface BlockDelta {
  type: 'block-delta';
  fields?: ToolCallChunkFields;
}

export type ContentBlockDelta = TextDelta | ReasoningDelta | BlockDelta;

export interface MessageUsage {
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
  cacheReadTokens?: number;
  cacheWriteTokens?: number;
  reasoningTokens?: number;
}

export interface MessageStartData {
  event: 'message-start';
  id?: string;
  role?: string;
  metadata?: Record<string, unknown>;
}

export interface ContentBlockStartData {
  event: 'content-block-start';
  index?: number;
  content?: ContentBlock;
}

export interface ContentBlockDeltaData {
  event: 'content-block-delta';
  index?: number;
  delta?: ContentBlockDelta;
}

export interface ContentBlockFinishData {
  event: 'content-block-finish';
  index?: number;
  content?: ContentBlock;
}

export interface MessageFinishData {
  event: 'message-finish';
  id?: string;
  usage?: MessageUsage;
}

export interface MessageErrorData {
  event: 'error';
  message?: string;
  code?: string;
}

/** The data of a "messages" envelope. */
export type MessagesEventData =
  | MessageStartData
  | ContentBlockStartData
  | ContentBlockDeltaData
  | ContentBlockFinishData
  | MessageFinishData
  | MessageErrorData;

export interface ToolStartedData {
  event: 'tool-started';
  toolCallId?: string;
  toolName?: string;
  input?: unknown;
  description?: string;
  invocationMessage?: string;
}

export interface ToolOutputDeltaData {
  event: 'tool-output-delta';
  toolCallId?: string;
  delta?: string;
}

export interface ToolFinishedData {
  event: 'tool-finished';
  toolCallId?: string;
  output?: unknown;
}

export interface ToolErrorData {
  event: 'tool-error';
  toolCallId?: string;
  message?: string;
}

/** The data of a "tools" envelope. */
export type ToolsEventData = ToolStartedData | ToolOutputDeltaData | ToolFinishedData | ToolErrorData;

export interface InputRequestedData {
  event: 'input.requested';
  interruptId?: string;
  interruptType?: string;
  payload?: unknown;
}

export interface InputResolvedData {
  event: 'input.resolved';
  interruptId?: string;
  decision?: string;
  reason?: string;
}

/** The data of an "input" envelope. */
export type InputEventData = InputRequestedData | InputResolvedData;

/**
 * The data of an "updates" envelope: the agent's state as it changes. Sub-agent
 * names travel here as `agents` (namespace → agent name) or as one `namespace`
 * with its `agentName`; the to-do list as `todos`.
 */
export interface UpdatesEventData {
  todos?: unknown;
  agents?: Record<string, unknown>;
  namespace?: string;
  agentName?: string;
  [key: string]: unknown;
}

/** The data of a "values" envelope: a snapshot of the run's messages. */
export interface ValuesEventData {
  messages?: unknown[];
  [key: string]: unknown;
}

/** The data of a "custom" envelope (and of "custom:…" methods). */
export interface CustomEventData {
  event?: CustomEventName | (string & {});
  name?: string;
  payload?: unknown;
  [key: string]: unknown;
}

export type CustomEventName =
  | 'pr.created'
  | 'pr.failed'
  | 'pr.metadata_required'
  | 'run.progress'
  | 'custom:artifact'
  | 'git_diff.stats_updated'
  | 'plugins.synced'
  | 'mcp.server_failed'
  | 'command.succeeded'
  | 'command.failed';

// ---------------------------------------------------------------------------
// Validated records (the only schema-checked shapes; see records.ts)

export type AttachmentKind = 'image' | 'text' | 'file';

export interface Attachment {
  id: string;
  filename: string;
  mimeType: string;
  kind: AttachmentKind;
  sizeBytes: number;
  width?: number;
  height?: number;
  path?: string;
  /** Where the service serves an image from, when it does. */
  url?: string;
  [key: string]: unknown;
}

export interface BillingAction {
  kind: string;
  label: string;
  url?: string;
}

export interface BillingNotice {
  code: string;
  message: string;
  scope?: 'org' | 'user' | 'team';
  resource?: 'model' | 'sandbox';
  action?: BillingAction;
  availableUsd?: string;
  retryAfterSeconds?: number;
}

export type RunErrorCategory = 'agent' | 'tool' | 'internal';

/** The data of an "errors" envelope. */
export interface RunErrorEventData {
  event: 'run.error';
  category: RunErrorCategory;
  message: string;
  code?: string;
  retryable?: boolean;
  toolCallId?: string;
  billing?: BillingNotice;
}

export type BackgroundNoticeKind = 'subagent' | 'command';
export type BackgroundNoticeStatus = 'completed' | 'failed' | 'stopped' | 'waiting';

export interface BackgroundNotice {
  taskId: string;
  kind: BackgroundNoticeKind;
  title: string;
  status: BackgroundNoticeStatus;
  detail: string | null;
  threadId?: string;
}

/** Notices of finished background work, carried by a human message's metadata. */
export interface BackgroundNotices {
  automatic: boolean;
  notices: BackgroundNotice[];
  messageId: string;
}

export type BackgroundTaskStatus = 'running' | 'waiting' | 'completed' | 'failed' | 'stopped';

export interface BackgroundTaskRecord {
  kind: string;
  taskId: string;
  title: string;
  status: BackgroundTaskStatus;
  detail: string | null;
  threadId?: string;
  outputFile?: string;
  startedAt: string | number;
  endedAt: string | number | null;
  activity?: string | null;
  recentSteps?: string[];
  filesChanged?: string[];
}

export interface BackgroundTaskUpdate {
  task: BackgroundTaskRecord;
}

export interface BackgroundTaskCount {
  count: number;
}

// ---------------------------------------------------------------------------
// Transcript messages

export type UIRole = 'human' | 'ai' | 'tool' | 'system';

export interface TextPart {
  type: 'text';
  text: string;
  subAgentId?: string;
}

export interface ReasoningPart {
  type: 'reasoning';
  text: string;
}

export type ToolInvocationState = 'partial' | 'running' | 'completed' | 'error';

interface ToolInvocationCommon {
  type: 'tool-invocation';
  toolCallId: string;
  toolName: string;
  input: Record<string, unknown>;
  description?: string;
  subAgentId?: string;
  agentName?: string;
}

/** A tool call whose arguments are still arriving. */
export interface PartialToolInvocation extends ToolInvocationCommon {
  state: 'partial';
  /** The argument text received so far (JSON fragments joined). */
  partialArgs: string;
}

export interface RunningToolInvocation extends ToolInvocationCommon {
  state: 'running';
  streamingOutput?: string;
}

export interface CompletedToolInvocation extends ToolInvocationCommon {
  state: 'completed';
  output: unknown;
}

export interface FailedToolInvocation extends ToolInvocationCommon {
  state: 'error';
  message: string;
}

export type ToolInvocationPart =
  | PartialToolInvocation
  | RunningToolInvocation
  | CompletedToolInvocation
  | FailedToolInvocation;

export interface ArtifactPart {
  type: 'artifact';
  id?: string;
  payload: unknown;
  /** Milliseconds since the epoch. */
  createdAt: number;
}

export interface ErrorPart {
  type: 'error';
  message: string;
  code?: string;
  retryable?: boolean;
  billing?: BillingNotice;
}

export type InterruptState = 'pending' | 'resolved';

export interface InterruptPart {
  type: 'interrupt';
  interruptId: string;
  payload: unknown;
  resumable: true;
  state: InterruptState;
  decision?: string;
  rejectionReason?: string;
}

export type UIMessagePart = TextPart | ReasoningPart | ToolInvocationPart | ArtifactPart | ErrorPart | InterruptPart;

export type UIMessagePartType = UIMessagePart['type'];

/**
 * One message of the transcript. Messages and their parts are never changed in
 * place: a change makes new objects, so views compare by identity.
 */
export interface UIMessage {
  id: string;
  role: UIRole;
  parts: UIMessagePart[];
  /** Milliseconds since the epoch. */
  createdAt: number;
  metadata?: Record<string, unknown>;
  runId?: string;
  seq?: number;
  attachmentIds?: string[];
  attachments?: Attachment[];
}

/** A message as the service or the runtime stores it, before `toUIMessages`. */
export interface StoredMessage {
  id?: string;
  role?: string;
  type?: string;
  content?: unknown;
  name?: string;
  tool_calls?: unknown;
  toolCalls?: unknown;
  tool_call_id?: string;
  toolCallId?: string;
  parent_tool_call_id?: string;
  parentToolCallId?: string;
  run_id?: string;
  seq?: number;
  attachmentIds?: unknown;
  attachment_ids?: unknown;
  attachments?: unknown;
  metadata?: Record<string, unknown>;
  [key: string]: unknown;
}

/** Where a snapshot applies: the run being replayed, or the whole thread. */
export type SnapshotScope = 'run' | 'thread';

export interface SnapshotOptions {
  scope: SnapshotScope;
  runId?: string;
}
