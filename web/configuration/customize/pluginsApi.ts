import type { AxiosInstance } from 'axios';
import { apiClient, apiRoutes, isObject, listRows } from '../../shell';
import { errorCode, errorStatus, errorText } from '../shared/apiError';
import type {
  CatalogItem, CatalogPage, ComponentKind, ComponentRow, Counts, InstalledPlugin, InstalledServer, PluginComponent, PluginDetail, PluginScope, PluginStatus, PluginsStatus, ServerTool,
} from './plugins';

export const CATALOG_PAGE = 24;

/** The text of a failed call on these screens: "error.message", else `fallback`. */
export const pluginErrorMessage = (error: unknown, fallback: string) => errorText(error, fallback, ['error.message']);

/** Plugins are switched off for the organisation. */
export const isPluginsOff = (error: unknown) => errorStatus(error) === 404 && errorCode(error) === 'plugins_off';

const str = (value: unknown) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
const scopeOf = (value: unknown): PluginScope => (value === 'team' || value === 'org' ? value : 'user');
const STATUSES: readonly PluginStatus[] = ['ready', 'needs_connection', 'needs_variables', 'needs_admin'];
const KINDS: readonly ComponentKind[] = ['agent', 'skill', 'rule', 'mcp'];

function counts(value: unknown): Counts {
  const raw = isObject(value) ? value : {};
  const n = (v: unknown) => (typeof v === 'number' && v > 0 ? Math.floor(v) : 0);
  return { skill: n(raw.skill), agent: n(raw.agent), rule: n(raw.rule), mcp: n(raw.mcp) };
}

function server(value: unknown): InstalledServer | null {
  if (!isObject(value)) return null;
  const componentId = str(value.componentId);
  if (componentId === '') return null;
  return {
    componentId,
    serverName: str(value.serverName),
    setup: str(value.setup) || 'none',
    connection: isObject(value.connection) ? { status: str(value.connection.status) } : null,
  };
}

export function readInstalled(value: unknown): InstalledPlugin | null {
  if (!isObject(value)) return null;
  const pluginId = str(value.pluginId);
  if (pluginId === '') return null;
  return {
    pluginId,
    name: str(value.name),
    displayName: str(value.displayName) || str(value.name) || pluginId,
    logoUrl: str(value.logoUrl),
    scope: scopeOf(value.scope),
    status: STATUSES.includes(value.status as PluginStatus) ? (value.status as PluginStatus) : 'ready',
    removable: value.removable === true,
    servers: Array.isArray(value.servers) ? value.servers.map(server).filter((s): s is InstalledServer => s !== null) : [],
  };
}

function catalogItem(value: unknown): CatalogItem | null {
  if (!isObject(value)) return null;
  const id = str(value.id);
  if (id === '') return null;
  return { id, displayName: str(value.displayName) || id, logoUrl: str(value.logoUrl), featured: value.featured === true, counts: counts(value.counts), summary: str(value.summary) };
}

function component(value: unknown): PluginComponent | null {
  if (!isObject(value) || !KINDS.includes(value.kind as ComponentKind)) return null;
  const componentId = str(value.componentId);
  if (componentId === '') return null;
  return { componentId, kind: value.kind as ComponentKind, name: str(value.name), description: str(value.description), url: str(value.url), sourceUrl: str(value.sourceUrl) };
}

function tools(value: unknown): ServerTool[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(isObject).map((tool) => ({ name: str(tool.name), description: str(tool.description), destructive: tool.destructive === true }));
}

export function readComponentRow(value: unknown): ComponentRow | null {
  if (!isObject(value)) return null;
  const componentId = str(value.componentId);
  if (componentId === '') return null;
  const rule = isObject(value.rule) ? { mode: str(value.rule.mode), globs: Array.isArray(value.rule.globs) ? value.rule.globs.filter((g): g is string => typeof g === 'string') : [] } : null;
  const srv = isObject(value.server) ? { status: str(value.server.status), tools: tools(value.server.tools) } : null;
  return {
    componentId,
    plugin: str(value.plugin),
    pluginDisplayName: str(value.pluginDisplayName) || str(value.plugin),
    logoUrl: str(value.logoUrl),
    scope: scopeOf(value.scope),
    name: str(value.name),
    command: str(value.command),
    model: str(value.model),
    rule,
    server: srv,
    description: str(value.description),
    sourceUrl: str(value.sourceUrl),
    canToggle: value.canToggle === true,
    enabled: value.enabled !== false,
  };
}

/** The tool servers of the composer's command list. */
export interface CommandTool {
  componentId: string;
  plugin: string;
  serverName: string;
  enabled: boolean;
}

export interface Commands {
  tools: CommandTool[];
  [member: string]: unknown;
}

export function readCommands(value: unknown): Commands {
  const raw = isObject(value) ? value : {};
  const list = Array.isArray(raw.tools) ? raw.tools.filter(isObject) : [];
  return {
    ...raw,
    tools: list.map((tool) => ({ ...tool, componentId: str(tool.componentId), plugin: str(tool.plugin), serverName: str(tool.serverName), enabled: tool.enabled !== false })).filter((tool) => tool.componentId !== ''),
  };
}

const enc = encodeURIComponent;

export function createPluginsApi(client: () => AxiosInstance = () => apiClient, routes: Pick<typeof apiRoutes, 'plugins'> = apiRoutes) {
  const p = (path: string) => `${routes.plugins}/${path}`;
  const opts = (signal?: AbortSignal) => (signal ? { signal } : {});
  return {
    async status(signal?: AbortSignal): Promise<PluginsStatus> {
      const { data } = await client().get<unknown>(p('status'), opts(signal));
      const raw = isObject(data) ? data : {};
      return { canInstallForTeam: raw.canInstallForTeam === true, canInstallForOrg: raw.canInstallForOrg === true };
    },
    async catalog(query: string, page: number, signal?: AbortSignal): Promise<CatalogPage> {
      const q = query.trim();
      const params = q !== '' ? { q, page, limit: CATALOG_PAGE } : { page, limit: CATALOG_PAGE };
      const { data } = await client().get<unknown>(p('catalog'), { params, ...opts(signal) });
      const items = listRows(data).map(catalogItem).filter((i): i is CatalogItem => i !== null);
      const total = isObject(data) && typeof data.total === 'number' ? data.total : items.length;
      return { items, total };
    },
    async plugin(id: string, signal?: AbortSignal): Promise<PluginDetail> {
      const { data } = await client().get<unknown>(p(`catalog/${enc(id)}`), opts(signal));
      const raw = isObject(data) ? data : {};
      const pluginId = str(raw.id);
      if (pluginId === '') throw new Error('This plugin could not be loaded.');
      return {
        id: pluginId,
        name: str(raw.name),
        displayName: str(raw.displayName) || str(raw.name) || pluginId,
        logoUrl: str(raw.logoUrl),
        verified: raw.verified === true,
        repositoryUrl: str(raw.repositoryUrl),
        latestVersion: isObject(raw.latestVersion) && str(raw.latestVersion.version) !== '' ? { version: str(raw.latestVersion.version) } : null,
        summary: str(raw.summary),
        description: str(raw.description),
        categories: Array.isArray(raw.categories) ? raw.categories.filter(isObject).map((c) => ({ slug: str(c.slug), name: str(c.name) })) : [],
        counts: counts(raw.counts),
        updatedAt: str(raw.updatedAt),
        install: readInstalled(raw.install),
        components: Array.isArray(raw.components) ? raw.components.map(component).filter((c): c is PluginComponent => c !== null) : [],
      };
    },
    async installed(signal?: AbortSignal): Promise<InstalledPlugin[]> {
      const { data } = await client().get<unknown>(p('installed'), opts(signal));
      return listRows(data).map(readInstalled).filter((i): i is InstalledPlugin => i !== null);
    },
    install: async (pluginId: string, scope: PluginScope) => {
      await client().post(p('installs'), { pluginId, scope });
    },
    uninstall: async (pluginId: string, scope: PluginScope) => {
      await client().delete(p(`installs/${enc(pluginId)}`), { params: { scope } });
    },
    setComponent: async (pluginId: string, componentId: string, enabled: boolean) => {
      await client().put(p(`installs/${enc(pluginId)}/components/${enc(componentId)}`), { enabled });
    },
    async startConnection(componentId: string, returnUrl: string): Promise<string> {
      const { data } = await client().post<unknown>(p('connections'), { componentId, returnUrl });
      const url = isObject(data) ? str(data.authorizeUrl) : '';
      if (url === '') throw new Error('The sign-in could not be started.');
      return url;
    },
    commands: async (signal?: AbortSignal): Promise<Commands> => readCommands((await client().get<unknown>(p('commands'), opts(signal))).data),
    async components(kind: ComponentKind, withTools: boolean, signal?: AbortSignal): Promise<ComponentRow[]> {
      const params = withTools ? { kind, tools: 1 } : { kind };
      const { data } = await client().get<unknown>(p('components'), { params, ...opts(signal) });
      return listRows(data).map(readComponentRow).filter((r): r is ComponentRow => r !== null);
    },
  };
}

export type PluginsApi = ReturnType<typeof createPluginsApi>;
export const pluginsApi: PluginsApi = createPluginsApi();
