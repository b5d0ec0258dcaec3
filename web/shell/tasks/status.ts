import type { BadgeTone } from '../ui/misc';
import type { TaskRow } from '../api/taskRow';

export type StatusClass = 'running' | 'waiting' | 'error' | 'completed' | 'idle';

const statusClasses: Record<string, StatusClass> = {
  running: 'running',
  busy: 'running',
  pending: 'running',
  streaming: 'running',
  interrupted: 'waiting',
  awaiting_pr_metadata: 'waiting',
  error: 'error',
  failed: 'error',
  cancelled: 'error',
  timeout: 'error',
  completed: 'completed',
  complete: 'completed',
  success: 'completed',
};

/** The class of the status dot; statuses are compared case-insensitively. */
export function statusClass(status: string): StatusClass {
  return statusClasses[status.toLowerCase()] ?? 'idle';
}

const dotLabels: Record<StatusClass, string> = {
  running: 'Running',
  waiting: 'Waiting for input',
  error: 'Error',
  completed: 'Completed',
  idle: 'Idle',
};

/** The live progress of a run as text, when the chat session gave one. */
export function progressText(progress: unknown): string | null {
  if (typeof progress === 'string') return progress.trim() === '' ? null : progress;
  if (typeof progress === 'object' && progress !== null) {
    const text = (progress as { text?: unknown }).text;
    if (typeof text === 'string' && text.trim() !== '') return text;
  }
  return null;
}

/** The dot's accessible name and title. */
export function statusDotLabel(status: string, progress?: unknown): string {
  const kind = statusClass(status);
  const live = kind === 'running' ? progressText(progress) : null;
  return live ? `${dotLabels.running}: ${live}` : dotLabels[kind];
}

/** "awaiting_pr-metadata" → "Awaiting Pr Metadata"; empty → "Unknown". */
export function formatStatus(status: string): string {
  const words = status
    .replace(/[_-]/g, ' ')
    .split(/\s+/)
    .filter((word) => word !== '');
  if (words.length === 0) return 'Unknown';
  return words.map((word) => word.charAt(0).toUpperCase() + word.slice(1).toLowerCase()).join(' ');
}

export type TaskBadgeTone = Extract<BadgeTone, 'active' | 'attention' | 'error' | 'complete' | 'neutral'>;

export interface TaskStatusBadge {
  label: string;
  tone: TaskBadgeTone;
}

export function taskStatusBadge(task: Pick<TaskRow, 'status' | 'liveProgress'>): TaskStatusBadge {
  switch (task.status.toLowerCase()) {
    case 'pending':
      return { label: 'Queued', tone: 'active' };
    case 'running':
    case 'busy':
    case 'streaming':
      return { label: progressText(task.liveProgress) ?? 'Working', tone: 'active' };
    case 'interrupted':
      return { label: 'Needs input', tone: 'attention' };
    case 'awaiting_pr_metadata':
      return { label: 'Needs PR details', tone: 'attention' };
    case 'error':
    case 'failed':
      return { label: 'Failed', tone: 'error' };
    case 'complete':
    case 'completed':
    case 'idle':
      return { label: 'Completed', tone: 'complete' };
    default:
      return { label: formatStatus(task.status), tone: 'neutral' };
  }
}

const ACTIVE_STATUSES = new Set(['running', 'busy', 'streaming', 'pending', 'interrupted', 'awaiting_pr_metadata']);

/** Listed under "Active": streaming locally, or a status that is still in motion or waiting. */
export function isActiveTask(task: Pick<TaskRow, 'status' | 'localStreaming'>): boolean {
  return task.localStreaming === true || ACTIVE_STATUSES.has(task.status.toLowerCase());
}

const POLLED_STATUSES = new Set(['pending', 'running', 'busy', 'streaming']);

/** Whose status the poller asks for. */
export function isPolledStatus(status: string): boolean {
  return POLLED_STATUSES.has(status.toLowerCase());
}
