// The service's records, each read once here; screens take the parsed types.
// Rows are read leniently: a member of the wrong type counts as absent, and a
// row without what identifies it is left out.

import { isObject } from '../../client/json';
import { z } from '../../client/zod';

const LIST_KEYS = ['result', 'items'] as const;

/** The rows of a list answer: an array, or the first array among `keys` of an object. */
export function listRows(data: unknown, keys: readonly string[] = LIST_KEYS): unknown[] {
  if (Array.isArray(data)) return data;
  if (!isObject(data)) return [];
  for (const key of keys) {
    const rows = data[key];
    if (Array.isArray(rows)) return rows;
  }
  return [];
}

// ---------------------------------------------------------------------------
// "/models": members in camelCase or snake_case

const blank = (text: string) => text.trim() === '';
const nonBlank = z.string().refine((text) => !blank(text));
/** The member's value when it passes `schema`, else null. */
const optional = <T,>(schema: z.ZodType<T>) =>
  schema
    .nullish()
    .catch(null)
    .transform((value) => value ?? null);
const isTrue = z.unknown().transform((value) => value === true);
const textList = z.array(z.unknown()).transform((items) => items.filter((item): item is string => typeof item === 'string'));

const modelSchema = z.object({
  modelName: nonBlank,
  displayName: optional(nonBlank),
  modelDetail: optional(nonBlank),
  reasoning: optional(nonBlank),
  isDefault: isTrue,
  isPremium: isTrue,
  maxTokens: optional(z.number()),
  maxPromptTokens: optional(z.number()),
  contextLength: optional(z.number()),
  thinking: optional(z.boolean()),
  adaptiveThinking: optional(z.boolean()),
  isAdaptiveThinkingClaude: optional(z.boolean()),
  reasoningEffort: optional(nonBlank),
  supportedEfforts: optional(textList),
  supportedEndpoints: optional(textList),
  vision: optional(z.boolean()),
  supportCaching: optional(z.boolean()),
  isSupportImages: optional(z.boolean()),
});
const MODEL_MEMBERS = Object.keys(modelSchema.shape) as (keyof typeof modelSchema.shape)[];

const snakeCase = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

/** A model the service offers. */
export interface ServiceModel {
  modelName: string;
  /** Its display name, else its detail line, else its name. */
  displayName: string;
  /** The model's detail line. */
  reasoning: string | null;
  isDefault: boolean;
  isPremium: boolean;
  // Always there (null when unknown) in what readModel gives; optional for a model made in code.
  maxTokens?: number | null;
  maxPromptTokens?: number | null;
  contextLength?: number | null;
  thinking?: boolean | null;
  adaptiveThinking?: boolean | null;
  isAdaptiveThinkingClaude?: boolean | null;
  reasoningEffort?: string | null;
  supportedEfforts?: string[] | null;
  supportedEndpoints?: string[] | null;
  vision?: boolean | null;
  supportCaching?: boolean | null;
  isSupportImages?: boolean | null;
}

/** A row of "/models"; null without a model name. */
export function readModel(value: unknown): ServiceModel | null {
  if (!isObject(value)) return null;
  // Each member in camelCase, else in snake_case.
  const members = Object.fromEntries(MODEL_MEMBERS.map((name) => [name, value[name] ?? value[snakeCase(name)]]));
  const parsed = modelSchema.safeParse(members);
  if (!parsed.success) return null;
  const { modelDetail, reasoning, displayName, ...model } = parsed.data;
  const detail = modelDetail ?? reasoning;
  return { ...model, displayName: displayName ?? detail ?? model.modelName, reasoning: detail };
}

/** The models of a "/models" answer: an array, or its `models`, `result` or `items`. */
export const readModels = (data: unknown): ServiceModel[] =>
  listRows(data, ['models', ...LIST_KEYS])
    .map(readModel)
    .filter((model): model is ServiceModel => model !== null);

/** What says whether a model thinks, and how hard it can. */
export interface ThinkingMembers {
  adaptiveThinking?: boolean | null;
  isAdaptiveThinkingClaude?: boolean | null;
  supportedEfforts?: string[] | null;
}

/** Whether the model offers thinking efforts. */
export const hasEfforts = (model: ThinkingMembers) =>
  model.adaptiveThinking === true || model.isAdaptiveThinkingClaude === true || (model.supportedEfforts?.length ?? 0) > 0;

/** A model's thinking efforts: its supported ones (trimmed, lower case, once each), or low, medium, high; none without efforts. */
export function modelEfforts(model: ThinkingMembers): string[] {
  if (!hasEfforts(model)) return [];
  const listed = [...new Set((model.supportedEfforts ?? []).map((e) => e.trim().toLowerCase()).filter((e) => e !== ''))];
  return listed.length > 0 ? listed : ['low', 'medium', 'high'];
}

// ---------------------------------------------------------------------------
// Repositories of a git connection

/** A repository of a git connection, as the pickers offer it. */
export interface ServiceRepository {
  /** The clone URL. */
  id: string;
  name: string;
  owner: string;
  cloneUrl: string;
  /** The full name, else owner/name. */
  label: string;
  defaultBranch: string | null;
}

const filled = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

/** A repository row (members in camelCase or snake_case); null without an owner, a name and a clone URL. */
export function readRepository(value: unknown): ServiceRepository | null {
  if (!isObject(value)) return null;
  const owner = isObject(value.owner) ? filled(value.owner.login) ?? filled(value.owner.name) : filled(value.owner);
  const name = filled(value.name);
  const cloneUrl = filled(value.cloneUrl) ?? filled(value.clone_url);
  if (owner === null || name === null || cloneUrl === null) return null;
  return {
    id: cloneUrl,
    name,
    owner,
    cloneUrl,
    label: filled(value.fullName) ?? filled(value.full_name) ?? `${owner}/${name}`,
    defaultBranch: filled(value.defaultBranch) ?? filled(value.default_branch),
  };
}

/** The names in a page of branch rows, the rows without one left out. */
export const readBranchNames = (rows: readonly unknown[]): string[] =>
  rows.map((row) => (isObject(row) ? filled(row.name) : null)).filter((name): name is string => name !== null);

/** "owner/name" of a clone URL (https or scp form), for the branch and agent routes. */
export function repoPathOf(cloneUrl: string): string {
  const trimmed = cloneUrl.trim().replace(/\.git$/i, '');
  const scp = /^[^@/\s]+@[^:/\s]+:(.+)$/.exec(trimmed);
  if (scp?.[1]) return scp[1];
  try {
    return new URL(trimmed).pathname.replace(/^\/+|\/+$/g, '');
  } catch {
    return trimmed;
  }
}

// ---------------------------------------------------------------------------
// Git connections of the user

/** A git-host connection row. */
export interface ServiceConnection {
  id: string;
  /** The provider's id and its name as the service gives them (trimmed); at least one is there. */
  providerId: string | null;
  provider: string | null;
  /** Its status is "active", or it says `is_active` (the integrations screen's rule). */
  active: boolean;
  /** The status as the service gives it. */
  status: string | null;
  host: string | null;
  login: string | null;
}

const trimmed = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

/** A connection row; null without an id (a text or a number) or a provider. */
export function readConnection(value: unknown): ServiceConnection | null {
  if (!isObject(value)) return null;
  const id = typeof value.id === 'number' ? String(value.id) : trimmed(value.id);
  const providerId = trimmed(value.providerId);
  const provider = trimmed(value.provider);
  if (id === null || (providerId === null && provider === null)) return null;
  const status = typeof value.status === 'string' ? value.status : null;
  return { id, providerId, provider, active: status === 'active' || value.is_active === true, status, host: trimmed(value.host), login: trimmed(value.login) };
}

/** The connections of a list answer. */
export const readConnections = (data: unknown): ServiceConnection[] =>
  listRows(data)
    .map(readConnection)
    .filter((connection): connection is ServiceConnection => connection !== null);
