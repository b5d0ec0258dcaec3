// Display vocabularies shared by the configuration screens and the composer.
import type { BadgeTone } from './misc';

export const automationRunStatuses = ['starting', 'running', 'succeeded', 'failed', 'cancelled', 'skipped', 'filtered'] as const;
export type AutomationRunStatus = (typeof automationRunStatuses)[number];

export const automationRunStatusLabel: Readonly<Record<AutomationRunStatus, string>> = {
  starting: 'Starting',
  running: 'Running',
  succeeded: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
  skipped: 'Skipped',
  filtered: "Didn't match",
};

/**
 * The accessible text of a run history strip: "Last 3 runs: 2 done, 1 failed",
 * statuses in the table's order; "No runs yet" without runs.
 */
export function runHistoryText(statuses: readonly AutomationRunStatus[]): string {
  if (statuses.length === 0) return 'No runs yet';
  const counts = new Map<AutomationRunStatus, number>();
  for (const status of statuses) counts.set(status, (counts.get(status) ?? 0) + 1);
  const parts = automationRunStatuses
    .filter((status) => counts.has(status))
    .map((status) => `${String(counts.get(status))} ${automationRunStatusLabel[status].toLowerCase()}`);
  return `Last ${String(statuses.length)} runs: ${parts.join(', ')}`;
}

export type PluginInstallScope = 'user' | 'team' | 'org';

export interface PluginScopeText {
  choice: string;
  detail: string;
  heading: string;
  installed: string;
  addedBy: string | null;
  installedFor: string;
}

export const pluginScopeText: Readonly<Record<PluginInstallScope, PluginScopeText>> = {
  user: {
    choice: 'Just me',
    detail: 'Only you get its skills, agents and tools.',
    heading: 'Just for you',
    installed: 'Installed for you',
    addedBy: null,
    installedFor: 'for you',
  },
  team: {
    choice: 'My team',
    detail: 'Everyone in your team gets it.',
    heading: 'For your team',
    installed: 'Installed for your team',
    addedBy: 'Added by your team lead',
    installedFor: 'for everyone in your team',
  },
  org: {
    choice: 'Everyone in the organization',
    detail: 'Everyone in your organization gets it.',
    heading: 'For your organization',
    installed: 'Installed for your organization',
    addedBy: 'Added by your admin',
    installedFor: 'for everyone in your organization',
  },
};

/** The scopes a plugin offers: "user", then "team" and "org" when it allows them. */
export function offeredScopes(allows: { team?: boolean; org?: boolean }): PluginInstallScope[] {
  return ['user', ...(allows.team ? ['team' as const] : []), ...(allows.org ? ['org' as const] : [])];
}

export function pluginInstalledMessage(name: string, scope: PluginInstallScope): string {
  return `${name} installed ${pluginScopeText[scope].installedFor}.`;
}

/** The added-by text, shown only for plugins the user cannot remove. */
export function pluginAddedByText(scope: PluginInstallScope, removable: boolean): string | null {
  return removable ? null : pluginScopeText[scope].addedBy;
}

export type PluginServerStatus = 'ready' | 'needs_connection' | 'needs_variables' | 'needs_admin';

export const pluginServerStatusText: Readonly<Record<PluginServerStatus, { text: string; tone: BadgeTone }>> = {
  ready: { text: 'Ready', tone: 'ok' },
  needs_connection: { text: 'Needs sign-in', tone: 'warning' },
  needs_variables: { text: 'Waiting for an admin', tone: 'idle' },
  needs_admin: { text: 'Waiting for an admin', tone: 'idle' },
};

export interface PluginContents {
  skills?: number;
  agents?: number;
  rules?: number;
  servers?: number;
}

/** "2 skills · 1 agent · 3 tool servers": each count with its noun, zero counts left out. */
export function pluginContentsSummary(contents: PluginContents): string {
  const parts: [number | undefined, string][] = [
    [contents.skills, 'skill'],
    [contents.agents, 'agent'],
    [contents.rules, 'rule'],
    [contents.servers, 'tool server'],
  ];
  return parts
    .filter(([count]) => typeof count === 'number' && count > 0)
    .map(([count, noun]) => `${String(count)} ${noun}${count === 1 ? '' : 's'}`)
    .join(' · ');
}
