import { repoPathOf } from '../shared/repositoriesApi';
import { isObject } from '../../shell';

/** Where an automation's task runs. */
export type Target =
  | { kind: 'none' }
  | { kind: 'repos'; repos: { url: string; branch?: string }[] }
  | { kind: 'environment'; id: string; name?: string };

export interface Filter {
  field: string;
  op: FilterOp;
  value: string | string[];
}

export type FilterOp = 'equals' | 'contains' | 'starts_with' | 'one_of' | 'not_one_of' | 'matches';

export type Trigger =
  | { type: 'schedule'; cron: string; timezone: string }
  | { type: 'event'; app: string; events: string[]; scope?: { repo: string }; filters?: Filter[] }
  | { type: 'webhook'; match?: string };

export interface Tool {
  type: string;
}

export interface Definition {
  name: string;
  enabled: boolean;
  prompt: string;
  target: Target;
  triggers: Trigger[];
  tools: Tool[];
  model?: string;
  effort?: string;
}

export const LIMITS = {
  name: 100,
  prompt: 20_000,
  repositories: 10,
  conditions: 20,
  conditionValue: 500,
  webhookMatch: 200,
  describe: 2000,
  memoryBytes: 65_536,
} as const;

export const DEFAULT_CRON = '0 9 * * 1-5';

/** The browser's time zone, or "UTC". */
export function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

export const defaultSchedule = (timezone = browserTimeZone()): Trigger => ({ type: 'schedule', cron: DEFAULT_CRON, timezone });

export function defaultDefinition(timezone = browserTimeZone()): Definition {
  return { name: 'Untitled automation', enabled: false, prompt: '', target: { kind: 'none' }, triggers: [defaultSchedule(timezone)], tools: [] };
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function readTarget(value: unknown): Target {
  if (!isObject(value)) return { kind: 'none' };
  if (value.kind === 'repos' && Array.isArray(value.repos)) {
    const repos = value.repos.filter(isObject).flatMap((repo) => {
      const url = text(repo.url);
      if (!url) return [];
      const branch = text(repo.branch);
      return [branch ? { url, branch } : { url }];
    });
    return repos.length > 0 ? { kind: 'repos', repos } : { kind: 'none' };
  }
  if (value.kind === 'environment' && typeof value.id === 'string' && value.id !== '') {
    const name = text(value.name);
    return name !== undefined ? { kind: 'environment', id: value.id, name } : { kind: 'environment', id: value.id };
  }
  return { kind: 'none' };
}

const OPS: readonly FilterOp[] = ['equals', 'contains', 'starts_with', 'one_of', 'not_one_of', 'matches'];

function readFilter(value: unknown): Filter | null {
  if (!isObject(value) || typeof value.field !== 'string' || !OPS.includes(value.op as FilterOp)) return null;
  const raw = value.value;
  const filterValue = Array.isArray(raw) ? raw.filter((v): v is string => typeof v === 'string') : typeof raw === 'string' ? raw : typeof raw === 'boolean' ? String(raw) : '';
  return { field: value.field, op: value.op as FilterOp, value: filterValue };
}

function readTrigger(value: unknown): Trigger | null {
  if (!isObject(value)) return null;
  switch (value.type) {
    case 'schedule': {
      const cron = text(value.cron);
      if (cron === undefined) return null;
      return { type: 'schedule', cron, timezone: text(value.timezone) || 'UTC' };
    }
    case 'event': {
      const events = Array.isArray(value.events) ? value.events.filter((e): e is string => typeof e === 'string') : [];
      const trigger: Extract<Trigger, { type: 'event' }> = { type: 'event', app: text(value.app) ?? 'github', events };
      if (isObject(value.scope) && typeof value.scope.repo === 'string' && value.scope.repo !== '') trigger.scope = { repo: value.scope.repo };
      if (Array.isArray(value.filters)) {
        const filters = value.filters.map(readFilter).filter((f): f is Filter => f !== null);
        if (filters.length > 0) trigger.filters = filters;
      }
      return trigger;
    }
    case 'webhook': {
      const match = text(value.match);
      return match !== undefined && match !== '' ? { type: 'webhook', match } : { type: 'webhook' };
    }
    default:
      return null;
  }
}

/** A definition from outside (the service, a draft, an import), with anything unusable left out. */
export function readDefinition(value: unknown): Definition {
  const raw = isObject(value) ? value : {};
  let webhooks = 0;
  const triggers = (Array.isArray(raw.triggers) ? raw.triggers : []).map(readTrigger).filter((t): t is Trigger => {
    if (t === null) return false;
    if (t.type !== 'webhook') return true;
    webhooks += 1;
    return webhooks === 1;
  });
  const definition: Definition = {
    name: text(raw.name) ?? '',
    enabled: raw.enabled === true,
    prompt: text(raw.prompt) ?? '',
    target: readTarget(raw.target),
    triggers,
    tools: (Array.isArray(raw.tools) ? raw.tools : []).filter(isObject).flatMap((tool) => (typeof tool.type === 'string' && tool.type !== '' ? [{ type: tool.type }] : [])),
  };
  const model = text(raw.model);
  if (model) definition.model = model;
  const effort = text(raw.effort);
  if (effort) definition.effort = effort;
  return definition;
}

/** A definition the builder opens from a recipe, a draft, an import or a copy: switched off, never without a trigger. */
export function seedDefinition(value: unknown, timezone = browserTimeZone()): Definition {
  const definition = readDefinition(value);
  return { ...definition, enabled: false, triggers: definition.triggers.length > 0 ? definition.triggers : [defaultSchedule(timezone)] };
}

/** The definition in a fixed member order, as it is sent and exported. */
export function canonical(definition: Definition): Definition {
  const target: Target =
    definition.target.kind === 'repos'
      ? { kind: 'repos', repos: definition.target.repos.map((r) => (r.branch ? { url: r.url, branch: r.branch } : { url: r.url })) }
      : definition.target.kind === 'environment'
        ? definition.target.name !== undefined
          ? { kind: 'environment', id: definition.target.id, name: definition.target.name }
          : { kind: 'environment', id: definition.target.id }
        : { kind: 'none' };
  const triggers = definition.triggers.map((t): Trigger => {
    switch (t.type) {
      case 'schedule':
        return { type: 'schedule', cron: t.cron, timezone: t.timezone };
      case 'event':
        return {
          type: 'event',
          app: t.app,
          events: [...t.events],
          ...(t.scope ? { scope: { repo: t.scope.repo } } : {}),
          ...(t.filters && t.filters.length > 0 ? { filters: t.filters.map((f) => ({ field: f.field, op: f.op, value: Array.isArray(f.value) ? [...f.value] : f.value })) } : {}),
        };
      case 'webhook':
        return t.match ? { type: 'webhook', match: t.match } : { type: 'webhook' };
    }
  });
  return {
    name: definition.name,
    enabled: definition.enabled,
    prompt: definition.prompt,
    target,
    triggers,
    tools: definition.tools.map((tool) => ({ type: tool.type })),
    ...(definition.model ? { model: definition.model } : {}),
    ...(definition.effort ? { effort: definition.effort } : {}),
  };
}

export const sameDefinition = (a: Definition, b: Definition) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

/** "owner/name" of a clone URL (https or scp-like). */
export const repoSlug = repoPathOf;
