// The plugins area as the composer reaches it: the configuration's shared
// command list and its tool server sign-in, behind the composer's interface.

import type { ComposerPlugins, PluginAgent, PluginCatalog, PluginSkill, PluginTool } from '../agent/composer/plugins';
import { pluginCommands } from '../configuration/customize/commands';
import type { Commands } from '../configuration/customize/pluginsApi';
import { useOAuthPopup } from '../configuration/customize/shared';
import { isObject, type Json } from '../shell';

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : undefined);
const rows = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);
const STATUSES = ['ready', 'needs_connection', 'needs_variables', 'needs_admin'] as const;

const described = (row: Json) => ({
  ...(text(row.pluginDisplayName) ? { pluginDisplayName: text(row.pluginDisplayName) as string } : {}),
  ...(text(row.description) ? { description: text(row.description) as string } : {}),
});

/** The commands answer as the composer's catalog. */
export function toCatalog(commands: Commands | null): PluginCatalog | null {
  if (!commands) return null;
  const skills: PluginSkill[] = rows(commands.skills).flatMap((row) => {
    const name = text(row.name) ?? text(row.command)?.replace(/^\//, '');
    return name ? [{ name, plugin: text(row.plugin) ?? '', ...described(row) }] : [];
  });
  const agents: PluginAgent[] = rows(commands.agents).flatMap((row) => {
    const name = text(row.name);
    const plugin = text(row.plugin);
    return name && plugin ? [{ name, plugin, ...described(row) }] : [];
  });
  const tools: PluginTool[] = commands.tools.map((tool) => {
    const raw = tool as unknown as Json;
    const status = STATUSES.find((s) => s === raw.status) ?? 'ready';
    const count = typeof raw.toolCount === 'number' ? raw.toolCount : Array.isArray(raw.tools) ? raw.tools.length : undefined;
    return {
      componentId: tool.componentId,
      serverName: tool.serverName,
      plugin: tool.plugin,
      enabled: tool.enabled,
      status,
      ...described(raw),
      ...(count !== undefined ? { toolCount: count } : {}),
    };
  });
  return { skills, agents, tools };
}

// The owner of the sign-ins the composer starts: closing its task view ends them.
const COMPOSER = 'composer';

let adapter: ComposerPlugins | null = null;

export function composerPlugins(): ComposerPlugins {
  if (adapter) return adapter;
  adapter = {
    load: async (force) => toCatalog(await pluginCommands.load(force)),
    current: () => toCatalog(pluginCommands.value),
    subscribe: (listener) => pluginCommands.subscribe((commands) => listener(toCatalog(commands))),
    setTool: (componentId, enabled) => pluginCommands.setTool(componentId, enabled),
    async connect(componentId, serverName, place) {
      const outcome = await useOAuthPopup.getState().start(componentId, { serverName, owner: COMPOSER, ...(place === undefined ? {} : { place }) });
      switch (outcome.kind) {
        case 'signed-in':
          // Its tools reach the next message: the command list is read again.
          void pluginCommands.load(true);
          return { kind: 'connected' };
        case 'returns-here':
        case 'stopped':
          return { kind: 'stopped' };
        case 'busy':
          return { kind: 'busy' };
        case 'failed':
          return { kind: 'failed', message: outcome.error };
      }
    },
    cancelSignIn: () => useOAuthPopup.getState().cancel(),
    leaveSignIn: () => useOAuthPopup.getState().leave(COMPOSER),
    signIn: () => {
      const { componentId, phase, refused } = useOAuthPopup.getState();
      return { componentId, phase, refused };
    },
    subscribeSignIn: (listener) => useOAuthPopup.subscribe(listener),
    manageUrl: '/agent/customize?tab=mcp',
    marketplaceUrl: '/agent/customize',
  };
  return adapter;
}
