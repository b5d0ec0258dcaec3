import type { InstalledPlugin } from './plugins';
import { pluginErrorMessage, type Commands } from './pluginsApi';
import { componentSwitches } from './switches';

export const COMMANDS_TTL_MS = 30_000;

export interface CommandsDeps {
  commands(): Promise<Commands>;
  installed(): Promise<InstalledPlugin[]>;
  setComponent(pluginId: string, componentId: string, enabled: boolean): Promise<unknown>;
  now?: () => number;
}

/**
 * The composer's plugin command list, shared for 30 seconds: a request in
 * that time reuses the pending or finished answer unless forced; a failed
 * request yields null. Subscribers hear of every answer that is still the
 * current one.
 */
export function createCommandsCache(deps: CommandsDeps) {
  const now = deps.now ?? Date.now;
  let current: { promise: Promise<Commands | null>; at: number } | null = null;
  let value: Commands | null = null;
  const listeners = new Set<(commands: Commands | null) => void>();
  const switches = componentSwitches();

  const publish = (commands: Commands | null) => {
    value = commands;
    for (const listener of listeners) listener(commands);
  };

  function load(force = false): Promise<Commands | null> {
    if (!force && current && now() - current.at < COMMANDS_TTL_MS) return current.promise;
    const entry: { promise: Promise<Commands | null>; at: number } = {
      at: now(),
      promise: deps.commands().then(
        (commands) => {
          if (current === entry) publish(commands);
          return commands;
        },
        () => null,
      ),
    };
    current = entry;
    return entry.promise;
  }

  return {
    load,
    get value() {
      return value;
    },
    subscribe(listener: (commands: Commands | null) => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    /** Drops the cached answer (sign-out). */
    clear() {
      current = null;
      value = null;
    },
    /**
     * Turns a tool server on or off: the cached list changes at once, then
     * the service is told and the list is fetched again. Resolves with an
     * error text on failure (the change is undone). Quick switches of one
     * server reach the service in turn; the newest decides what is shown, and
     * an overtaken one resolves with null.
     */
    async setTool(componentId: string, enabled: boolean): Promise<string | null> {
      const before = value;
      const tool = before?.tools.find((t) => t.componentId === componentId);
      if (!before || !tool) return 'not installed';
      const shown = (on: boolean) => {
        if (value !== null) publish({ ...value, tools: value.tools.map((t) => (t.componentId === componentId ? { ...t, enabled: on } : t)) });
      };
      shown(enabled);
      let failure: string | null = null;
      await switches.run(
        componentId,
        tool.enabled,
        enabled,
        async () => {
          const installed = await deps.installed();
          const plugin = installed.find((p) => p.name === tool.plugin);
          if (!plugin) throw new Error('not installed');
          await deps.setComponent(plugin.pluginId, componentId, enabled);
        },
        {
          accepted: () => void load(true),
          refused: (current, error) => {
            shown(current);
            const fallback = `${tool.serverName} could not be turned ${enabled ? 'on' : 'off'}.`;
            failure = error instanceof Error && error.message === 'not installed' ? 'not installed' : pluginErrorMessage(error, fallback);
          },
        },
      );
      return failure;
    },
  };
}

export type CommandsCache = ReturnType<typeof createCommandsCache>;
