// The library's records of threads, runs and their surroundings, the same for
// the cloud and the local runtime (which answers them with runtime "local").

import type { Attachment, StoredMessage, UIMessage } from './messages';

export type Runtime = 'cloud' | 'local';

export type ThreadStatus = 'idle' | 'busy' | 'interrupted' | 'error';

/** A cloud thread's repository, or a local thread's folder. */
export type ThreadWorkspace = { repo: string; ref?: string } | { cwd: string };

export interface ThreadInfo {
  id: string;
  runtime: Runtime;
  title: string | null;
  status: ThreadStatus;
  workspace: ThreadWorkspace | null;
  /** ISO 8601 texts. */
  createdAt: string;
  updatedAt: string;
  activeRunId: string | null;
  pinned?: true;
  archived?: true;
}

export type RunStatus = 'queued' | 'running' | 'interrupted' | 'completed' | 'failed' | 'cancelled' | 'expired';

export const TERMINAL_RUN_STATUSES: readonly RunStatus[] = ['completed', 'failed', 'cancelled', 'expired'];

export const isTerminalRunStatus = (status: string): boolean => (TERMINAL_RUN_STATUSES as readonly string[]).includes(status);

export interface RunError {
  message: string;
  retryable: boolean;
  code?: string;
}

export interface PullRequestRecord {
  url?: string;
  number?: number;
  title?: string;
  repo?: string;
  [key: string]: unknown;
}

export interface RunInfo {
  id: string;
  threadId: string;
  runtime: Runtime;
  status: RunStatus;
  model: string | null;
  createdAt: string;
  completedAt: string | null;
  error: RunError | null;
  prs: PullRequestRecord[];
}

export interface Page<T> {
  items: T[];
  nextCursor: string | null;
}

/** Stored messages of a thread, oldest first, with the cursor to older ones. */
export interface Transcript {
  status: ThreadStatus;
  messages: StoredMessage[];
  hasMore: boolean;
  nextBeforeSeq: number | null;
}

export type MessagePage = Page<UIMessage>;

export type BackgroundTaskKind = 'subagent' | 'shell';
export type BackgroundTaskState = 'running' | 'waiting' | 'completed' | 'failed' | 'stopped';

export interface BackgroundTask {
  id: string;
  kind: BackgroundTaskKind;
  threadId: string;
  title: string;
  command: string | null;
  status: BackgroundTaskState;
  reason: string | null;
  exitCode: number | null;
  pid: number | null;
  outputFile: string | null;
  detail: string | null;
  /** A sub-agent's own thread. */
  taskThreadId: string | null;
  startedAt: string | null;
  endedAt: string | null;
  activity?: string | null;
  recentSteps?: string[];
  filesChanged?: string[];
}

export interface BackgroundTaskOutput {
  id: string;
  available: boolean;
  text: string;
  truncated: boolean;
  outputFile: string | null;
}

export interface DiffStats {
  filesChanged: number;
  insertions: number;
  deletions: number;
}

export interface GitDiffRepository {
  repo: string;
  slug: string;
  branch: string | null;
  stats: DiffStats;
  /** The unified diff and its per-file counts, where the runtime gives them. */
  diff?: string;
  numstat?: unknown[];
  [key: string]: unknown;
}

export interface GitDiff {
  repositories: GitDiffRepository[];
  totalStats: DiffStats & { reposWithChanges: number };
  base: { type: string; baseBranch?: string; agentBranch?: string } | null;
}

export interface AttachmentContent {
  attachment: Attachment;
  /** The bytes, base64. */
  data: string;
  /** Where these bytes start in the attachment (the local runtime answers in slices). */
  offset?: number;
  /** Where the next slice starts; null or absent when these bytes end the attachment. */
  nextOffset?: number | null;
}

/** Which bytes of an attachment to read: from `offset`, at most `length` (the runtime caps a slice). */
export interface AttachmentSliceOptions {
  offset?: number;
  length?: number;
}

export interface AgentFile {
  name: string;
  path: string;
  sizeBytes?: number;
  [key: string]: unknown;
}

/** What a transport offers: its operations and why it lacks the others. */
export interface TransportCapabilities {
  runtime: Runtime;
  operations: string[];
  unsupportedReasons: Record<string, string>;
  protocolVersion: string;
}
