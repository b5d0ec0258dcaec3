// The models the composer offers (the service's list as the shell reads it),
// their thinking efforts and the effort in use.

import { apiClient, apiRoutes, modelEfforts, readModel, readModels, type ServiceModel } from '../../shell';
import { hasEfforts, takesImages, type ChatModel } from '../session/requestFields';
import { readEfforts } from './storage';

export { hasEfforts, modelEfforts, takesImages };

/** A model of the service's list, as the shell reads it. */
export type Model = ServiceModel;

export { readModel, readModels };

export async function loadModels(signal?: AbortSignal): Promise<Model[]> {
  const { data } = await apiClient.get<unknown>(apiRoutes.models, signal ? { signal } : {});
  return readModels(data);
}

/** The stored model when it is still offered, else the default one, else the first. */
export function preferredModel(models: readonly Model[], stored: string | null): Model | null {
  return models.find((model) => model.modelName === stored) ?? models.find((model) => model.isDefault) ?? models[0] ?? null;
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
