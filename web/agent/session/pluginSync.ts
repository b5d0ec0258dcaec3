// The last plugin synchronisation notice of each task, and whether the
// plugins changed since the user last saw a notice.

import { createStore, useStore } from 'zustand';
import { isObject, pageStorage, resetAtSessionEnd } from '../../shell';

export const PLUGINS_SEEN_KEY = 'vantorelle.plugins.seen';
/** Where a notice for a task not created yet waits. */
export const PENDING_THREAD = '';

export interface PluginSyncPayload {
  revision: string;
  plugins: unknown[];
  notReady: unknown[];
  [key: string]: unknown;
}

export interface PluginSyncState {
  byThread: Record<string, { payload: PluginSyncPayload; changed: boolean }>;
  connected: Record<string, string[]>;
  dismissed: Record<string, boolean>;
  put(threadId: string, payload: PluginSyncPayload, changed: boolean): void;
  adopt(threadId: string): void;
  markConnected(threadId: string, componentId: string): void;
  dismiss(threadId: string): void;
}

const withoutPending = <T>(record: Record<string, T>): Record<string, T> =>
  Object.fromEntries(Object.entries(record).filter(([key]) => key !== PENDING_THREAD));

export const pluginSyncStore = resetAtSessionEnd(createStore<PluginSyncState>()((set, get) => ({
  byThread: {},
  connected: {},
  dismissed: {},
  put(threadId, payload, changed) {
    set((state) => ({
      byThread: { ...state.byThread, [threadId]: { payload, changed } },
      connected: { ...state.connected, [threadId]: [] },
      dismissed: { ...state.dismissed, [threadId]: false },
    }));
  },
  adopt(threadId) {
    const pending = get().byThread[PENDING_THREAD];
    if (!pending || threadId === PENDING_THREAD) return;
    set((state) => ({
      byThread: { ...withoutPending(state.byThread), [threadId]: pending },
      connected: { ...withoutPending(state.connected), [threadId]: state.connected[PENDING_THREAD] ?? [] },
      dismissed: { ...withoutPending(state.dismissed), [threadId]: state.dismissed[PENDING_THREAD] ?? false },
    }));
  },
  markConnected(threadId, componentId) {
    const current = get().connected[threadId] ?? [];
    if (current.includes(componentId)) return;
    set((state) => ({ connected: { ...state.connected, [threadId]: [...current, componentId] } }));
  },
  dismiss(threadId) {
    set((state) => ({ dismissed: { ...state.dismissed, [threadId]: true } }));
  },
})), (store) => store.setState({ byThread: {}, connected: {}, dismissed: {} }));

export function usePluginSyncStore<T>(selector: (state: PluginSyncState) => T): T {
  return useStore(pluginSyncStore, selector);
}

/** The payload of a "plugins.synced" event, or null. */
export function pluginSyncPayload(value: unknown): PluginSyncPayload | null {
  if (!isObject(value) || typeof value.revision !== 'string' || !Array.isArray(value.plugins) || !Array.isArray(value.notReady)) return null;
  return value as PluginSyncPayload;
}

/** What identifies a plugin set: each plugin's name, skills, agents, rules and servers, in order. */
export function pluginSignature(plugins: readonly unknown[]): string {
  return JSON.stringify(
    plugins.map((plugin) => {
      const entry = isObject(plugin) ? plugin : {};
      return [entry.name, entry.skills, entry.agents, entry.rules, entry.servers];
    }),
  );
}

/**
 * Stores a notice for its thread ("" for a task being created), marked
 * changed when the plugin set differs from the one last seen on this machine.
 */
export function recordPluginSync(threadId: string, value: unknown, storage: () => Storage | null = () => window.localStorage): void {
  const payload = pluginSyncPayload(value);
  if (!payload) return;
  let changed = false;
  const kept = pageStorage(storage);
  const signature = pluginSignature(payload.plugins);
  const seen = kept.read(PLUGINS_SEEN_KEY);
  // Without a storage nothing was seen before, and nothing is told as changed.
  if (kept.write(PLUGINS_SEEN_KEY, signature)) changed = seen !== signature;
  pluginSyncStore.getState().put(threadId, payload, changed);
}
