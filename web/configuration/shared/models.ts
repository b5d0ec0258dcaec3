import { apiClient, apiRoutes, modelEfforts, readModels } from '../../shell';

/** A model as the configuration screens offer it. */
export interface ModelChoice {
  modelName: string;
  displayName: string;
  isDefault: boolean;
  /** The thinking efforts it offers; empty for a model without them. */
  efforts: string[];
}

export async function loadModels(signal?: AbortSignal): Promise<ModelChoice[]> {
  const { data } = await apiClient.get<unknown>(apiRoutes.models, signal ? { signal } : {});
  return readModels(data).map((model) => ({ modelName: model.modelName, displayName: model.displayName, isDefault: model.isDefault, efforts: modelEfforts(model) }));
}
