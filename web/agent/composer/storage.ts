// The composer's preferences in local storage. Reading or writing never
// fails the page: a failure reads as "no value", and a write the storage
// refuses leaves the preference to this page.
import { localStore } from '../../shell';

export { LOCAL_FOLDER_KEY, WORKSPACE_MODE_KEY } from '../../shell';

export const PREFERRED_CONNECTION_KEY = 'merrowfeld-code-preferred-connection';
export const PREFERRED_MODEL_KEY = 'merrowfeld-code-preferred-model';
export const THINKING_EFFORTS_KEY = 'merrowfeld-code-thinking-efforts';

export const readPref = (key: string): string | null => localStore.read(key);

/** Stores `value` under `key`; null removes the key. */
export function writePref(key: string, value: string | null): void {
  if (value === null) localStore.remove(key);
  else localStore.write(key, value);
}

/** The stored efforts by model name: unreadable JSON or a non-object is empty, non-text values are left out. */
export function readEfforts(): Record<string, string> {
  const raw = readPref(THINKING_EFFORTS_KEY);
  if (raw === null) return {};
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return {};
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const efforts: Record<string, string> = {};
  for (const [model, effort] of Object.entries(value as Record<string, unknown>)) {
    if (typeof effort === 'string') efforts[model] = effort;
  }
  return efforts;
}

export function storeEffort(modelName: string, effort: string): void {
  writePref(THINKING_EFFORTS_KEY, JSON.stringify({ ...readEfforts(), [modelName]: effort }));
}
