import { readDefinition, type Definition } from './definition';
import { isRunStatus, type RunStatus } from './texts';
import { isObject } from '../../shell';

export interface Run {
  id: string;
  status: RunStatus;
  startedAt: string;
  finishedAt?: string;
  trigger?: string;
  summary?: string;
  reason?: string;
  threadId?: string;
}

export interface SavedAutomation extends Definition {
  id: string;
  stats: { runs30d: number; recent: RunStatus[]; typicalMs: number | null };
  lastRun: { status: RunStatus } | null;
  nextRunAt: string | null;
  disabledReason: string | null;
  webhook: { url: string | null; keyCreatedAt: string | null };
  triggerStatus: { ready: boolean }[];
  toolStatus: { type: string; ready: boolean; reason?: string }[];
  owner: { name: string; userId: string } | null;
  createdAt: string;
  updatedAt: string;
}

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const optional = (value: unknown) => (typeof value === 'string' && value !== '' ? value : undefined);

export function readSaved(value: unknown): SavedAutomation | null {
  if (!isObject(value)) return null;
  const id = typeof value.id === 'number' ? String(value.id) : str(value.id);
  if (id === '') return null;
  const stats = isObject(value.stats) ? value.stats : {};
  const webhook = isObject(value.webhook) ? value.webhook : {};
  const owner = isObject(value.owner) ? { name: str(value.owner.name), userId: str(value.owner.userId) } : null;
  const last = isObject(value.lastRun) && isRunStatus(value.lastRun.status) ? { status: value.lastRun.status } : null;
  return {
    ...readDefinition(value),
    id,
    stats: {
      runs30d: typeof stats.runs30d === 'number' ? stats.runs30d : 0,
      recent: Array.isArray(stats.recent) ? stats.recent.filter(isRunStatus) : [],
      typicalMs: typeof stats.typicalMs === 'number' ? stats.typicalMs : null,
    },
    lastRun: last,
    nextRunAt: optional(value.nextRunAt) ?? null,
    disabledReason: optional(value.disabledReason) ?? null,
    webhook: { url: optional(webhook.url) ?? null, keyCreatedAt: optional(webhook.keyCreatedAt) ?? null },
    triggerStatus: Array.isArray(value.triggerStatus) ? value.triggerStatus.filter(isObject).map((t) => ({ ready: t.ready !== false })) : [],
    toolStatus: Array.isArray(value.toolStatus)
      ? value.toolStatus.filter(isObject).map((t) => ({ type: str(t.type), ready: t.ready !== false, ...(optional(t.reason) ? { reason: str(t.reason) } : {}) }))
      : [],
    owner,
    createdAt: str(value.createdAt),
    updatedAt: str(value.updatedAt),
  };
}

export function readRun(value: unknown): Run | null {
  if (!isObject(value) || !isRunStatus(value.status)) return null;
  const id = str(value.id);
  if (id === '') return null;
  const run: Run = { id, status: value.status, startedAt: str(value.startedAt) };
  for (const key of ['finishedAt', 'trigger', 'summary', 'reason', 'threadId'] as const) {
    const v = optional(value[key]);
    if (v !== undefined) run[key] = v;
  }
  return run;
}

/** The definition part of a saved automation (what the builder edits). */
export function definitionOf(saved: SavedAutomation): Definition {
  return readDefinition(saved);
}
