// The chat kit's message model: what the transcript model produces and what
// the kit's components draw. Plain records, compared by identity: a changed
// message is a new object, an unchanged one is the same object.

import type {
  BackgroundNotice,
  BackgroundNoticeKind,
  BackgroundNoticeStatus as BackgroundNoticeStatusOfClient,
  BillingNotice,
} from '../../client/messages';

export type ResponseState = 'streaming' | 'complete' | 'failed';

export interface ChatAgent {
  id: string;
  name: string;
  /** An image address or an icon name. */
  icon?: string | undefined;
}

export interface ImageAttachment {
  type: 'image';
  id: string;
  filename: string;
  src: string;
  alt: string;
}

export interface FileAttachment {
  type: 'file';
  id: string;
  filename: string;
  uri: string;
  size?: number | undefined;
}

export type ChatAttachment = ImageAttachment | FileAttachment;

export type BackgroundKind = BackgroundNoticeKind;
export type BackgroundNoticeStatus = BackgroundNoticeStatusOfClient;
/** A notice of finished background work, as the request row shows it. */
export type BackgroundNoticeItem = BackgroundNotice;

export interface RequestOrigin {
  label: string;
  icon: string;
}

export interface ChatRequest {
  role: 'user';
  id: string;
  runId?: string | undefined;
  timestamp: number;
  message: string;
  content: MarkdownPart[];
  attachments?: ChatAttachment[] | undefined;
  background?: { automatic: boolean; notices: BackgroundNoticeItem[] } | undefined;
  origin?: RequestOrigin | undefined;
}

export interface ResponseError {
  message: string;
  level: 'error' | 'warning' | 'info';
  retryable: boolean;
  runId?: string | undefined;
  billing?: BillingNotice | undefined;
}

export interface ResponseDetails {
  model?: string | undefined;
  inputTokens?: number | undefined;
  outputTokens?: number | undefined;
  elapsedMs?: number | undefined;
  completedAt?: number | undefined;
}

export interface ChatResponse {
  role: 'assistant';
  id: string;
  requestId: string;
  timestamp: number;
  state: ResponseState;
  content: ContentPart[];
  runId?: string | undefined;
  agent: ChatAgent;
  error?: ResponseError | undefined;
  followups?: FollowupPart[] | undefined;
  details?: ResponseDetails | undefined;
  /**
   * The to-do list the content ends with, when the producer knows it without
   * building the content (null: none). Absent: read it from the content.
   */
  todos?: TodoItem[] | null | undefined;
}

export type ChatMessage = ChatRequest | ChatResponse;

// ---------------------------------------------------------------------------
// Content parts

export interface MarkdownPart {
  kind: 'markdown';
  content: string;
}

export interface CollapsibleMarkdownPart {
  kind: 'collapsible-markdown';
  title: string;
  content: string;
  defaultOpen?: boolean | undefined;
}

export interface CodePart {
  kind: 'code';
  code: string;
  language?: string | undefined;
  filename?: string | undefined;
}

export interface CodeCitationPart {
  kind: 'code-citation';
  code: string;
  uri?: string | undefined;
  license?: string | undefined;
}

/** A tool as a thinking block lists it. */
export interface ThinkingTool {
  id: string;
  toolName: string;
  label: string;
  status: StepStatus;
  filename?: string | undefined;
  detail?: string | undefined;
  linesAdded?: number | undefined;
  linesRemoved?: number | undefined;
}

export interface ThinkingPart {
  kind: 'thinking';
  content: string;
  isStreaming: boolean;
  title?: string | undefined;
  tools?: ThinkingTool[] | undefined;
}

export type ToolCallStatus = 'streaming' | 'confirming' | 'running' | 'complete' | 'failed' | 'cancelled';

export interface ToolCallPart {
  kind: 'tool-call';
  toolId: string;
  toolCallId: string;
  status: ToolCallStatus;
  input?: Record<string, unknown> | undefined;
  output?: string | undefined;
  label?: string | undefined;
}

export interface ConfirmationAction {
  id: string;
  label: string;
  primary?: boolean | undefined;
  keybinding?: string | undefined;
}

export interface ToolConfirmationPart {
  kind: 'tool-confirmation';
  toolId: string;
  toolCallId: string;
  title: string;
  message: string;
  input: string;
  actions: ConfirmationAction[];
}

export interface ToolConfirmationCarouselPart {
  kind: 'tool-confirmation-carousel';
  confirmations: ToolConfirmationPart[];
}

export interface TerminalCommandPart {
  kind: 'terminal-command';
  command: string;
  cwd?: string | undefined;
  output?: string | undefined;
  exitCode?: number | undefined;
  isRunning?: boolean | undefined;
}

export type StepStatus = 'complete' | 'failed' | 'running' | 'cancelled';

export type StepCategory = 'read' | 'create' | 'edit' | 'search' | 'command' | 'test' | 'git' | 'other';

export interface WorkStep {
  id: string;
  toolId: string;
  label: string;
  icon: string;
  status: StepStatus;
  category: StepCategory;
  filename?: string | undefined;
  fullPath?: string | undefined;
  command?: string | undefined;
  detail?: string | undefined;
  output?: string | undefined;
  linesAdded?: number | undefined;
  linesRemoved?: number | undefined;
}

export type WorkChainItem =
  | { kind: 'tool'; id: string; tool: WorkStep }
  | { kind: 'narration'; id: string; content: string; reasoning: boolean }
  | { kind: 'result'; id: string; content: string }
  | { kind: 'interrupt'; id: string; confirmations: ToolConfirmationPart[]; resolved: boolean };

export type WorkChainState = 'waiting' | 'failed' | 'running' | 'completed';

export interface WorkOutcome {
  label: string;
  completedSteps: number;
  totalSteps: number;
  linesAdded: number;
  linesRemoved: number;
}

export interface WorkChainPart {
  kind: 'work-chain';
  id: string;
  title: string;
  state: WorkChainState;
  items: WorkChainItem[];
  outcome: WorkOutcome;
  defaultOpen?: boolean | undefined;
}

export interface SubAgentPart {
  kind: 'sub-agent';
  id: string;
  description: string;
  status: 'running' | 'complete' | 'failed';
  agentName?: string | undefined;
  model?: string | undefined;
  credits?: number | undefined;
  autoExpand?: boolean | undefined;
  isStreaming?: boolean | undefined;
  parts: ContentPart[];
}

export type BackgroundTaskStatus = 'running' | 'waiting' | 'completed' | 'failed' | 'stopped';

export interface BackgroundTaskPart {
  kind: 'background-task';
  taskId: string;
  taskKind: BackgroundKind;
  title: string;
  status: BackgroundTaskStatus;
  detail?: string | undefined;
  activity?: string | undefined;
  /** Milliseconds since the epoch. */
  startedAt?: number | undefined;
  endedAt?: number | undefined;
  threadId?: string | undefined;
}

export type EditStatus = 'created' | 'modified' | 'deleted' | 'renamed';

export interface EditPillPart {
  kind: 'edit-pill';
  path: string;
  status: EditStatus;
  added: number;
  removed: number;
  progress?: number | undefined;
  compact?: boolean | undefined;
}

export interface ChangedFile {
  path: string;
  added: number;
  removed: number;
  status?: EditStatus | undefined;
}

export interface FileChangesSummaryPart {
  kind: 'file-changes-summary';
  files: ChangedFile[];
}

export interface TurnPillsPart {
  kind: 'turn-pills';
  label: string;
  files: ChangedFile[];
}

export interface InlineDiffPart {
  kind: 'inline-diff';
  original: string;
  modified: string;
  filename?: string | undefined;
  language?: string | undefined;
}

export interface WorkspaceEditPart {
  kind: 'workspace-edit';
  operations: { type: 'create' | 'delete' | 'rename'; path: string; newPath?: string }[];
}

export interface ProgressPart {
  kind: 'progress';
  message: string;
  isActive: boolean;
  shimmer: boolean;
}

export interface WorkingPart {
  kind: 'working';
}

export interface AutoModeResolutionPart {
  kind: 'auto-mode-resolution';
  modelName: string;
  resolving: boolean;
}

export interface ExtensionsPart {
  kind: 'extensions';
  count: number;
}

export interface PlanReviewPart {
  kind: 'plan-review';
  id: string;
  title: string;
  content: string;
  state: 'pending' | 'approved' | 'rejected';
  outdated?: boolean | undefined;
  comments?: { author: string; text: string }[] | undefined;
}

export type TodoStatus = 'completed' | 'in-progress' | 'not-started';

export interface TodoItem {
  id: number;
  title: string;
  status: TodoStatus;
}

export interface TodoListPart {
  kind: 'todo-list';
  items: TodoItem[];
}

export interface ConfirmationPart {
  kind: 'confirmation';
  id: string;
  title: string;
  subtitle?: string | undefined;
  message: string;
  buttons: ConfirmationAction[];
}

export interface ElicitationPart {
  kind: 'elicitation';
  id: string;
  title: string;
  message: string;
  actions: ConfirmationAction[];
  state: 'pending' | 'resolved';
  result?: string | undefined;
}

export interface QuestionCarouselPart {
  kind: 'question-carousel';
  id: string;
  questions: { id: string; label: string }[];
}

export interface Reference {
  uri: string;
  label?: string | undefined;
}

export interface ReferencesPart {
  kind: 'references';
  references: Reference[];
}

export interface InlineReferencePart {
  kind: 'inline-reference';
  uri: string;
  label?: string | undefined;
}

export interface FileTreeNode {
  name: string;
  children?: FileTreeNode[] | undefined;
  uri?: string | undefined;
}

export interface FileTreePart {
  kind: 'file-tree';
  nodes: FileTreeNode[];
}

export interface ErrorContentPart {
  kind: 'error';
  message: string;
  level: 'error' | 'warning' | 'info';
  retryable: boolean;
  runId?: string | undefined;
  billing?: BillingNotice | undefined;
}

export interface SystemNotificationPart {
  kind: 'system-notification';
  variant: 'separator' | 'info';
  label: string;
  detail?: string | undefined;
  timing?: string | undefined;
}

export interface WorkspaceTransitionPart {
  kind: 'workspace-transition';
  label: string;
}

export interface HookResultPart {
  kind: 'hook-result';
  outcome: 'blocked' | 'warning';
  message: string;
}

export interface TipPart {
  kind: 'tip';
  id: string;
  message: string;
}

export interface QuotaExceededPart {
  kind: 'quota-exceeded';
  message: string;
  actionLabel?: string | undefined;
}

export interface RateLimitedPart {
  kind: 'rate-limited';
  message: string;
  actionLabel?: string | undefined;
}

export interface PullRequestPart {
  kind: 'pull-request';
  url: string;
  title: string;
  author?: string | undefined;
  state: 'open' | 'merged' | 'closed';
}

export interface ImagePart {
  kind: 'image';
  src: string;
  alt?: string | undefined;
  caption?: string | undefined;
}

export interface VideoPart {
  kind: 'video';
  src: string;
  caption?: string | undefined;
}

export interface CommandPart {
  kind: 'command';
  commandId: string;
  label: string;
  args?: unknown[] | undefined;
}

export interface SuggestNextPart {
  kind: 'suggest-next';
  suggestions: { label: string; message: string }[];
}

export interface FollowupPart {
  kind: 'followup';
  label: string;
  message: string;
}

export type ContentPart =
  | MarkdownPart
  | CollapsibleMarkdownPart
  | CodePart
  | CodeCitationPart
  | ThinkingPart
  | WorkChainPart
  | SubAgentPart
  | BackgroundTaskPart
  | ToolCallPart
  | ToolConfirmationPart
  | ToolConfirmationCarouselPart
  | TerminalCommandPart
  | EditPillPart
  | FileChangesSummaryPart
  | TurnPillsPart
  | InlineDiffPart
  | WorkspaceEditPart
  | ProgressPart
  | WorkingPart
  | AutoModeResolutionPart
  | ExtensionsPart
  | PlanReviewPart
  | TodoListPart
  | ConfirmationPart
  | ElicitationPart
  | QuestionCarouselPart
  | ReferencesPart
  | InlineReferencePart
  | FileTreePart
  | ErrorContentPart
  | SystemNotificationPart
  | WorkspaceTransitionPart
  | HookResultPart
  | TipPart
  | QuotaExceededPart
  | RateLimitedPart
  | PullRequestPart
  | ImagePart
  | VideoPart
  | CommandPart
  | SuggestNextPart
  | FollowupPart;

export type ContentPartKind = ContentPart['kind'];

/** The part of `kind`. */
export type PartOf<K extends ContentPartKind> = Extract<ContentPart, { kind: K }>;

/** What stands in for a message the transcript cannot convert or draw. */
export const UNSHOWN_MESSAGE = 'This message could not be shown.';
