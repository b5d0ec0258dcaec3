export type PluginScope = 'user' | 'team' | 'org';
export type PluginStatus = 'ready' | 'needs_connection' | 'needs_variables' | 'needs_admin';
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

export const SCOPE_TEXTS: Record<PluginScope, { installed: string; choice: string; detail: string; heading: string; ending: string; you: string }> = {
  user: { installed: 'Installed for you', choice: 'Just me', detail: 'Only you get its skills, agents and tools.', heading: 'Just for you', ending: 'for you', you: 'you' },
  team: { installed: 'Installed for your team', choice: 'My team', detail: 'Everyone in your team gets it.', heading: 'For your team', ending: 'for everyone in your team', you: 'everyone in your team' },
  org: { installed: 'Installed for your organization', choice: 'Everyone in the organization', detail: 'Everyone in your organization gets it.', heading: 'For your organization', ending: 'for everyone in your organization', you: 'everyone in your organization' },
};

export const installNotice = (displayName: string, scope: PluginScope) => `${displayName} installed ${SCOPE_TEXTS[scope].ending}.`;

/** The "Added by …" text of a plugin the user cannot remove. */
export function addedByText(plugin: Pick<InstalledPlugin, 'scope' | 'removable'>): string | null {
  if (plugin.removable) return null;
  if (plugin.scope === 'org') return 'Added by your admin';
  if (plugin.scope === 'team') return 'Added by your team lead';
  return null;
}

export type Tone = 'ok' | 'warning' | 'idle';

export function statusLabel(status: PluginStatus): { text: string; tone: Tone } {
  switch (status) {
    case 'ready':
      return { text: 'Ready', tone: 'ok' };
    case 'needs_connection':
      return { text: 'Needs sign-in', tone: 'warning' };
    case 'needs_variables':
    case 'needs_admin':
      return { text: 'Waiting for an admin', tone: 'idle' };
  }
}

/** A tool server's state on the plugin page, from its setup. */
export function serverSetupLabel(setup: string): { text: string; tone: Tone } {
  if (setup === 'none') return { text: 'Ready', tone: 'ok' };
  if (setup === 'connect') return { text: 'Needs sign-in', tone: 'warning' };
  return { text: 'Waiting for an admin', tone: 'idle' };
}

const plural = (n: number, word: string) => `${String(n)} ${word}${n === 1 ? '' : 's'}`;

/** "{n} skill(s) · {n} agent(s) · {n} rule(s) · {n} tool server(s)", zero counts left out. */
export function countsText(counts: Counts): string {
  return [
    counts.skill > 0 ? plural(counts.skill, 'skill') : '',
    counts.agent > 0 ? plural(counts.agent, 'agent') : '',
    counts.rule > 0 ? plural(counts.rule, 'rule') : '',
    counts.mcp > 0 ? plural(counts.mcp, 'tool server') : '',
  ].filter((part) => part !== '').join(' · ');
}

export function ruleModeText(rule: { mode: string; globs: string[] }): string {
  if (rule.mode === 'always') return 'Always on';
  if (rule.mode === 'globs') return `Applies to ${rule.globs.join(', ')}`;
  return 'On request';
}

/** The logo's fallback: the name's first letter in upper case. */
export const logoLetter = (name: string) => (name.trim()[0] ?? '?').toUpperCase();

export const KIND_WORDS: Record<ComponentKind, string> = { skill: 'skill', agent: 'agent', mcp: 'server', rule: 'rule' };

/** The scopes a user may install for: user, then team and org as the status allows. */
export function offeredScopes(status: PluginsStatus | null): PluginScope[] {
  return ['user', ...(status?.canInstallForTeam ? ['team' as const] : []), ...(status?.canInstallForOrg ? ['org' as const] : [])];
}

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
