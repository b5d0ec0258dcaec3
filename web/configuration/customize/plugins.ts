import {
  offeredScopes as shellOfferedScopes,
  pluginAddedByText,
  pluginContentsSummary,
  pluginInstalledMessage,
  pluginScopeText,
  pluginServerStatusText,
  type BadgeTone,
  type PluginInstallScope,
  type PluginScopeText,
  type PluginServerStatus,
} from '../../shell';

export type PluginScope = PluginInstallScope;
export type PluginStatus = PluginServerStatus;
export type ComponentKind = 'agent' | 'skill' | 'rule' | 'mcp';

export interface InstalledServer {
  componentId: string;
  serverName: string;
  /** "none", "connect", or anything else: an administrator must act. */
  setup: string;
  connection: { status: string } | null;
}

export interface InstalledPlugin {
  pluginId: string;
  name: string;
  displayName: string;
  logoUrl: string;
  scope: PluginScope;
  status: PluginStatus;
  removable: boolean;
  servers: InstalledServer[];
}

export interface Counts {
  skill: number;
  agent: number;
  rule: number;
  mcp: number;
}

export interface CatalogItem {
  id: string;
  displayName: string;
  logoUrl: string;
  featured: boolean;
  counts: Counts;
  summary: string;
}

export interface CatalogPage {
  items: CatalogItem[];
  total: number;
}

export interface PluginComponent {
  componentId: string;
  kind: ComponentKind;
  name: string;
  description: string;
  url: string;
  sourceUrl: string;
}

export interface PluginDetail {
  id: string;
  name: string;
  displayName: string;
  logoUrl: string;
  verified: boolean;
  repositoryUrl: string;
  latestVersion: { version: string } | null;
  summary: string;
  description: string;
  categories: { slug: string; name: string }[];
  counts: Counts;
  updatedAt: string;
  install: InstalledPlugin | null;
  components: PluginComponent[];
}

export interface ServerTool {
  name: string;
  description: string;
  destructive: boolean;
}

export interface ComponentRow {
  componentId: string;
  plugin: string;
  pluginDisplayName: string;
  logoUrl: string;
  scope: PluginScope;
  name: string;
  command: string;
  model: string;
  rule: { mode: string; globs: string[] } | null;
  server: { status: string; tools: ServerTool[] | null } | null;
  description: string;
  sourceUrl: string;
  canToggle: boolean;
  enabled: boolean;
}

export interface PluginsStatus {
  canInstallForTeam: boolean;
  canInstallForOrg: boolean;
}

/** The scope's words, from the shell's vocabulary, plus who an uninstall reaches. */
export const SCOPE_TEXTS: Record<PluginScope, PluginScopeText & { you: string }> = {
  user: { ...pluginScopeText.user, you: 'you' },
  team: { ...pluginScopeText.team, you: 'everyone in your team' },
  org: { ...pluginScopeText.org, you: 'everyone in your organization' },
};

export const installNotice = pluginInstalledMessage;

/** The "Added by …" text of a plugin the user cannot remove. */
export const addedByText = (plugin: Pick<InstalledPlugin, 'scope' | 'removable'>) => pluginAddedByText(plugin.scope, plugin.removable);

export type Tone = BadgeTone;

export const statusLabel = (status: PluginStatus): { text: string; tone: Tone } => pluginServerStatusText[status];

/** A tool server's state on the plugin page, from its setup. */
export function serverSetupLabel(setup: string): { text: string; tone: Tone } {
  if (setup === 'none') return pluginServerStatusText.ready;
  if (setup === 'connect') return pluginServerStatusText.needs_connection;
  return pluginServerStatusText.needs_admin;
}

/** "{n} skill(s) · {n} agent(s) · {n} rule(s) · {n} tool server(s)", zero counts left out. */
export const countsText = (counts: Counts) => pluginContentsSummary({ skills: counts.skill, agents: counts.agent, rules: counts.rule, servers: counts.mcp });

export function ruleModeText(rule: { mode: string; globs: string[] }): string {
  if (rule.mode === 'always') return 'Always on';
  if (rule.mode === 'globs') return `Applies to ${rule.globs.join(', ')}`;
  return 'On request';
}

/** The logo's fallback: the name's first letter in upper case. */
export const logoLetter = (name: string) => (name.trim()[0] ?? '?').toUpperCase();

export const KIND_WORDS: Record<ComponentKind, string> = { skill: 'skill', agent: 'agent', mcp: 'server', rule: 'rule' };

/** The scopes a user may install for: user, then team and org as the status allows. */
export const offeredScopes = (status: PluginsStatus | null): PluginScope[] =>
  shellOfferedScopes({ team: status?.canInstallForTeam === true, org: status?.canInstallForOrg === true });

/** The first server of an installed plugin that needs the user's sign-in. */
export const serverNeedingSignIn = (plugin: Pick<InstalledPlugin, 'servers'>) =>
  plugin.servers.find((server) => server.setup === 'connect' && server.connection?.status !== 'active');

/** The uninstall question's text. */
export function uninstallText(scope: PluginScope, hasServers: boolean): string {
  let text = `It is uninstalled for ${SCOPE_TEXTS[scope].you}: its skills, rules and agents leave the next message.`;
  if (hasServers) text += ' Sign-ins to its servers are removed too, so installing it again asks for a new sign-in.';
  if (scope !== 'user') text += ' Anyone who also installed it for themselves keeps it.';
  return text;
}
