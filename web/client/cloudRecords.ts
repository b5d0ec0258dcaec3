// The cloud service's records, converted to the library's.

import { isObject, textOf, numberOf, type Json } from './json';
import type { StoredMessage } from './messages';
import type {
  BackgroundTask,
  BackgroundTaskState,
  GitDiff,
  GitDiffRepository,
  RunInfo,
  RunStatus,
  ThreadInfo,
  ThreadStatus,
  ThreadWorkspace,
} from './types';


export const EPOCH_ISO = new Date(0).toISOString();

/** A date as ISO text; a missing or unreadable one is the epoch. */
export function isoOf(value: unknown): string {
  if (typeof value === 'number' && Number.isFinite(value)) return new Date(value).toISOString();
  if (typeof value === 'string' && value !== '') {
    const ms = Date.parse(value);
    if (!Number.isNaN(ms)) return new Date(ms).toISOString();
  }
  return EPOCH_ISO;
}

const isoOrNull = (value: unknown): string | null => (value === undefined || value === null || value === '' ? null : isoOf(value));

const THREAD_STATUSES: readonly ThreadStatus[] = ['idle', 'busy', 'interrupted', 'error'];

/** The view part of GET /threads/:id: the record itself, or its `view` member. */
export function viewOf(answer: unknown): Json {
  if (!isObject(answer)) return {};
  return isObject(answer.view) ? { ...answer, ...answer.view } : answer;
}

const RUN_STATUSES: Record<string, RunStatus> = {
  pending: 'queued',
  queued: 'queued',
  running: 'running',
  interrupted: 'interrupted',
  completed: 'completed',
  failed: 'failed',
  cancelled: 'cancelled',
  timeout: 'expired',
  expired: 'expired',
};

export function toRunInfo(record: unknown, threadId: string): RunInfo {
  const run = isObject(record) ? record : {};
  const status = RUN_STATUSES[textOf(run.status) ?? ''] ?? 'running';
  const message = textOf(run.errorMessage) ?? (isObject(run.error) ? textOf(run.error.message) : undefined);
  return {
    id: textOf(run.id) ?? '',
    threadId: textOf(run.threadId) ?? threadId,
    runtime: 'cloud',
    status,
    model: textOf(run.model) ?? null,
    createdAt: isoOf(run.createdAt),
    completedAt: isoOrNull(run.completedAt),
    error: message ? { message, retryable: status === 'failed' || status === 'expired' } : null,
    prs: Array.isArray(run.prs) ? (run.prs.filter(isObject) as RunInfo['prs']) : [],
  };
}

function workspaceOf(record: Json): ThreadWorkspace | null {
  const repos = Array.isArray(record.repos) ? record.repos : Array.isArray(record.repositories) ? record.repositories : [];
  const first: unknown = repos[0];
  if (typeof first === 'string') return { repo: first };
  if (isObject(first)) {
    const repo = textOf(first.url) ?? textOf(first.repo) ?? textOf(first.path);
    if (repo === undefined) return null;
    const ref = textOf(first.branch) ?? textOf(first.ref);
    return ref === undefined ? { repo } : { repo, ref };
  }
  return null;
}

export function toThreadInfo(answer: unknown): ThreadInfo {
  const view = viewOf(answer);
  const record = isObject(answer) ? answer : {};
  const status = textOf(view.status) ?? textOf(record.status);
  const latest = isObject(view.latestRun) ? view.latestRun : undefined;
  const active = isObject(view.activeRun) ? view.activeRun : undefined;
  const info: ThreadInfo = {
    id: textOf(record.sessionId) ?? textOf(record.id) ?? '',
    runtime: 'cloud',
    title: textOf(record.title) ?? null,
    status: THREAD_STATUSES.includes(status as ThreadStatus) ? (status as ThreadStatus) : 'idle',
    workspace: workspaceOf(record),
    createdAt: isoOf(record.createdAt),
    updatedAt: isoOf(record.updatedAt ?? latest?.updatedAt ?? latest?.createdAt ?? record.createdAt),
    activeRunId: textOf(active?.id) ?? textOf(view.activeRunId) ?? null,
  };
  if (record.pinned === true) info.pinned = true;
  if (record.archived === true) info.archived = true;
  return info;
}

const TASK_STATUSES: readonly BackgroundTaskState[] = ['running', 'waiting', 'completed', 'failed', 'stopped'];

/** A background task record; null for one that cannot be read. */
export function toBackgroundTask(record: unknown, threadId: string): BackgroundTask | null {
  if (!isObject(record)) return null;
  const id = textOf(record.id) ?? textOf(record.taskId);
  const status = textOf(record.status) as BackgroundTaskState | undefined;
  if (id === undefined || status === undefined || !TASK_STATUSES.includes(status)) return null;
  const kind = record.kind === 'command' || record.kind === 'shell' ? 'shell' : record.kind === 'subagent' ? 'subagent' : null;
  if (kind === null) return null;
  const detail = textOf(record.detail) ?? null;
  const exit = kind === 'shell' && detail !== null ? /^exit (-?\d+)$/.exec(detail.trim()) : null;
  const task: BackgroundTask = {
    id,
    kind,
    threadId,
    title: textOf(record.title) || id,
    command: null,
    status,
    reason: null,
    exitCode: exit ? Number(exit[1]) : null,
    pid: null,
    outputFile: textOf(record.outputFile) ?? null,
    detail,
    taskThreadId: textOf(record.threadId) ?? null,
    startedAt: isoOrNull(record.startedAt),
    endedAt: isoOrNull(record.endedAt),
  };
  if (record.activity !== undefined) task.activity = textOf(record.activity) ?? null;
  if (Array.isArray(record.recentSteps)) task.recentSteps = record.recentSteps.filter((s): s is string => typeof s === 'string');
  if (Array.isArray(record.filesChanged)) task.filesChanged = record.filesChanged.filter((s): s is string => typeof s === 'string');
  return task;
}

function fileCount(checkpoint: unknown): number {
  if (!isObject(checkpoint)) return 0;
  return numberOf(checkpoint.fileCount) ?? numberOf(checkpoint.filesChanged) ?? (Array.isArray(checkpoint.files) ? checkpoint.files.length : 0);
}

export function toGitDiff(answer: unknown): GitDiff {
  const body = isObject(answer) ? answer : {};
  const list = Array.isArray(body.repositories) ? body.repositories.filter(isObject) : [];
  const repositories: GitDiffRepository[] = list.map((entry) => {
    const repo = textOf(entry.repo) ?? '';
    return {
      repo,
      slug: textOf(entry.repoDir) || repo,
      branch: textOf(entry.workBranch) ?? null,
      stats: { filesChanged: fileCount(entry.checkpoint), insertions: numberOf(entry.insertions) ?? 0, deletions: numberOf(entry.deletions) ?? 0 },
    };
  });
  const totals = isObject(body.totals) ? body.totals : {};
  const firstRepo = list[0];
  let base: GitDiff['base'] = null;
  if (firstRepo) {
    base = { type: 'agent_branch' };
    const baseBranch = textOf(firstRepo.baseBranch);
    const agentBranch = textOf(firstRepo.workBranch);
    if (baseBranch !== undefined) base.baseBranch = baseBranch;
    if (agentBranch !== undefined) base.agentBranch = agentBranch;
  }
  return {
    repositories,
    totalStats: {
      filesChanged: numberOf(totals.filesChanged) ?? 0,
      insertions: numberOf(totals.insertions) ?? 0,
      deletions: numberOf(totals.deletions) ?? 0,
      reposWithChanges: repositories.filter((r) => r.stats.filesChanged > 0).length,
    },
    base,
  };
}

/**
 * A messages page's rows as stored messages: messages and run errors only,
 * without the rows of the active run, each with its run id and seq.
 */
export function rowsToMessages(rows: unknown, activeRunId: string | null): StoredMessage[] {
  if (!Array.isArray(rows)) return [];
  const out: StoredMessage[] = [];
  for (const row of rows) {
    if (!isObject(row)) continue;
    const runId = textOf(row.runId) ?? textOf(row.run_id);
    if (activeRunId !== null && runId === activeRunId) continue;
    const seq = numberOf(row.seq);
    let message: StoredMessage;
    if (row.kind === 'message') {
      message = { ...(isObject(row.message) ? row.message : row) };
      delete message.kind;
    } else if (row.kind === 'run_error') {
      if (runId === undefined) continue;
      const error = isObject(row.error) ? row.error : row;
      message = {
        id: `run-error-${runId}`,
        role: 'ai',
        kind: 'run_error',
        content: [{ type: 'error', message: textOf(error.message), code: textOf(error.code), retryable: error.retryable === true }],
      };
    } else {
      continue;
    }
    if (runId !== undefined) message.run_id = runId;
    if (seq !== undefined) message.seq = seq;
    out.push(message);
  }
  return out;
}
