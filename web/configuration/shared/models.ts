import { apiClient, apiRoutes } from '../../shell';
import { listRows } from './connections';

export interface ModelChoice {
  modelName: string;
  displayName: string;
  isDefault: boolean;
  /** The thinking efforts it offers; empty for a model without them. */
  efforts: string[];
}

const pick = (raw: Record<string, unknown>, camel: string, snake: string) => raw[camel] ?? raw[snake];

export function readModel(value: unknown): ModelChoice | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  const modelName = typeof raw.modelName === 'string' ? raw.modelName : typeof raw.model_name === 'string' ? raw.model_name : typeof raw.id === 'string' ? raw.id : '';
  if (modelName === '') return null;
  const detail = typeof raw.modelDetail === 'string' ? raw.modelDetail : '';
  const displayName = typeof raw.displayName === 'string' && raw.displayName ? raw.displayName : typeof raw.name === 'string' && raw.name ? raw.name : detail || modelName;
  const supported = pick(raw, 'supportedEfforts', 'supported_efforts');
  const list = Array.isArray(supported) ? [...new Set(supported.filter((e): e is string => typeof e === 'string').map((e) => e.trim().toLowerCase()).filter((e) => e !== ''))] : [];
  const adaptive = pick(raw, 'adaptiveThinking', 'adaptive_thinking') === true || pick(raw, 'isAdaptiveThinkingClaude', 'is_adaptive_thinking_claude') === true;
  const efforts = list.length > 0 ? list : adaptive ? ['low', 'medium', 'high'] : [];
  return { modelName, displayName, isDefault: pick(raw, 'isDefault', 'is_default') === true, efforts };
}

export async function loadModels(signal?: AbortSignal): Promise<ModelChoice[]> {
  const { data } = await apiClient.get<unknown>(apiRoutes.models, signal ? { signal } : {});
  const rows = typeof data === 'object' && data !== null && Array.isArray((data as { models?: unknown }).models) ? ((data as { models: unknown[] }).models) : listRows(data);
  return rows.map(readModel).filter((m): m is ModelChoice => m !== null);
}
