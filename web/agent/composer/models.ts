// The models the composer offers: read from the service's list (members in
// camelCase or snake_case), their thinking efforts and the effort in use.

import { apiClient, apiRoutes } from '../../shell';
import { hasEfforts, takesImages, type ChatModel } from '../session/requestFields';
import { readEfforts } from './storage';

export { hasEfforts, takesImages };

export interface Model extends ChatModel {
  modelName: string;
  displayName: string;
  /** The model's detail line. */
  reasoning: string | null;
  isDefault: boolean;
  isPremium: boolean;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

const snake = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
/** The member in camelCase, else in snake_case. */
const member = (raw: Json, name: string): unknown => raw[name] ?? raw[snake(name)];
const text = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value : null);
const flag = (value: unknown) => (typeof value === 'boolean' ? value : null);
const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : null);

/** A model of the service's list; null without a model name. */
export function readModel(value: unknown): Model | null {
  if (!isObject(value)) return null;
  const modelName = text(member(value, 'modelName'));
  if (modelName === null) return null;
  const detail = text(member(value, 'modelDetail')) ?? text(value.reasoning);
  return {
    modelName,
    displayName: text(member(value, 'displayName')) ?? detail ?? modelName,
    reasoning: detail,
    isDefault: member(value, 'isDefault') === true,
    isPremium: member(value, 'isPremium') === true,
    maxTokens: count(member(value, 'maxTokens')),
    maxPromptTokens: count(member(value, 'maxPromptTokens')),
    contextLength: count(member(value, 'contextLength')),
    thinking: flag(member(value, 'thinking')),
    adaptiveThinking: flag(member(value, 'adaptiveThinking')),
    isAdaptiveThinkingClaude: flag(member(value, 'isAdaptiveThinkingClaude')),
    reasoningEffort: text(member(value, 'reasoningEffort')),
    supportedEfforts: texts(member(value, 'supportedEfforts')),
    supportedEndpoints: texts(member(value, 'supportedEndpoints')),
    vision: flag(member(value, 'vision')),
    supportCaching: flag(member(value, 'supportCaching')),
    isSupportImages: flag(member(value, 'isSupportImages')),
  };
}

/** The rows of a list answer: an array, or its `models`, `result` or `items`. */
export function listRows(data: unknown): unknown[] {
  if (Array.isArray(data)) return data;
  if (!isObject(data)) return [];
  for (const key of ['models', 'result', 'items']) {
    const rows = data[key];
    if (Array.isArray(rows)) return rows;
  }
  return [];
}

export const readModels = (data: unknown): Model[] => listRows(data).map(readModel).filter((model): model is Model => model !== null);

export async function loadModels(signal?: AbortSignal): Promise<Model[]> {
  const { data } = await apiClient.get<unknown>(apiRoutes.models, signal ? { signal } : {});
  return readModels(data);
}

/** The stored model when it is still offered, else the default one, else the first. */
export function preferredModel(models: readonly Model[], stored: string | null): Model | null {
  return models.find((model) => model.modelName === stored) ?? models.find((model) => model.isDefault) ?? models[0] ?? null;
}

/** The model's thinking efforts: its supported ones (trimmed, lower case, once each), or low, medium, high; none without efforts. */
export function modelEfforts(model: ChatModel): string[] {
  if (!hasEfforts(model)) return [];
  const listed = [...new Set((model.supportedEfforts ?? []).map((e) => e.trim().toLowerCase()).filter((e) => e !== ''))];
  return listed.length > 0 ? listed : ['low', 'medium', 'high'];
}

/** The effort in use: the preferred one when the model offers it, else the model's own, else the first; null without efforts. */
export function effortInUse(model: ChatModel, preferred: string | null | undefined): string | null {
  const efforts = modelEfforts(model);
  if (efforts.length === 0) return null;
  if (preferred && efforts.includes(preferred)) return preferred;
  const own = model.reasoningEffort?.trim().toLowerCase();
  if (own && efforts.includes(own)) return own;
  return efforts[0] ?? null;
}

/** The effort of a model as stored for its name. */
export const storedEffortOf = (model: ChatModel) => effortInUse(model, readEfforts()[model.modelName]);

export const capitalise = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);

/** Whether the text matches the model's display name, name or detail (case-insensitive). */
export function modelMatches(model: Model, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [model.displayName, model.modelName, model.reasoning ?? ''].some((field) => field.toLowerCase().includes(q));
}
