import { hostOf, type Connection } from '../shared/connections';
import { gitApps, type Catalog } from './catalog';
import { defaultSchedule, LIMITS, repoSlug, type Definition, type Target, type Tool, type Trigger } from './definition';
import type { SavedAutomation } from './model';
import { TOOL_LABELS } from './texts';

type EventTrigger = Extract<Trigger, { type: 'event' }>;

/** The code-event trigger "Code events" adds: the first connected git app (else the first, else GitHub), new pull requests, the target's first repository. */
export function newEventTrigger(catalog: Catalog | null, target: Target): EventTrigger {
  const apps = gitApps(catalog);
  const app = apps.find((a) => a.connected) ?? apps[0];
  const trigger: EventTrigger = { type: 'event', app: app?.id ?? 'github', events: ['pull_request.opened'] };
  const first = target.kind === 'repos' ? target.repos[0] : undefined;
  if (first) trigger.scope = { repo: repoSlug(first.url) };
  return trigger;
}

export const addSchedule = (triggers: readonly Trigger[], timezone?: string): Trigger[] => [...triggers, defaultSchedule(timezone)];

export const canAddWebhook = (triggers: readonly Trigger[]) => !triggers.some((t) => t.type === 'webhook');

/** A trigger can be removed while there are two or more. */
export const removeTrigger = (triggers: readonly Trigger[], index: number): Trigger[] => (triggers.length > 1 ? triggers.filter((_, i) => i !== index) : [...triggers]);

const PUBLIC: Record<string, string> = { 'github.com': 'github', 'gitlab.com': 'gitlab' };

/**
 * The connection repositories are searched through: the one whose host is
 * the first repository's host; for the public GitHub and GitLab hosts the
 * first connection of that provider; else the first whose provider is the
 * event trigger's app; else the first.
 */
export function whereConnection(connections: readonly Connection[], target: Target, triggers: readonly Trigger[]): Connection | undefined {
  const first = target.kind === 'repos' ? target.repos[0] : undefined;
  const host = first ? hostOf(first.url) : null;
  if (host) {
    const byHost = connections.find((c) => c.host && hostOf(c.host) === host);
    if (byHost) return byHost;
    const provider = PUBLIC[host];
    const byProvider = provider ? connections.find((c) => c.provider === provider) : undefined;
    if (byProvider) return byProvider;
  }
  const app = triggers.find((t): t is EventTrigger => t.type === 'event')?.app;
  return connections.find((c) => c.provider === app) ?? connections[0];
}

/** Chooses or drops a repository (matched by "owner/name", ignoring case); at most 10; none left means no target. */
export function toggleRepository(target: Target, repo: { cloneUrl: string; label: string; defaultBranch: string }): Target {
  const repos = target.kind === 'repos' ? target.repos : [];
  const slug = repo.label.toLowerCase();
  const known = repos.find((r) => repoSlug(r.url).toLowerCase() === slug);
  if (known) {
    const rest = repos.filter((r) => r !== known);
    return rest.length > 0 ? { kind: 'repos', repos: rest } : { kind: 'none' };
  }
  if (repos.length >= LIMITS.repositories) return target;
  const added = repo.defaultBranch ? { url: repo.cloneUrl, branch: repo.defaultBranch } : { url: repo.cloneUrl };
  return { kind: 'repos', repos: [...repos, added] };
}

export function removeRepository(target: Target, url: string): Target {
  if (target.kind !== 'repos') return target;
  const rest = target.repos.filter((r) => r.url !== url);
  return rest.length > 0 ? { kind: 'repos', repos: rest } : { kind: 'none' };
}

export interface ToolOption {
  type: string;
  label: string;
}

/** What "Add" offers: the catalog's available tools and every git app's actions, once each, without those chosen. */
export function toolOptions(catalog: Catalog | null, chosen: readonly Tool[]): ToolOption[] {
  const options: ToolOption[] = [];
  const seen = new Set(chosen.map((t) => t.type));
  const add = (type: string, label: string) => {
    if (seen.has(type)) return;
    seen.add(type);
    options.push({ type, label });
  };
  for (const tool of catalog?.tools ?? []) if (tool.available) add(tool.type, tool.label || tool.type);
  for (const app of gitApps(catalog)) for (const action of app.actions) add(action.id, `${app.name}: ${action.label}`);
  return options;
}

export interface ToolNote {
  label: string;
  note: string;
  warning: boolean;
}

/** A chosen tool's label and note; the note warns when the tool cannot work as set up. */
export function toolNote(tool: Tool, definition: Pick<Definition, 'triggers'>, saved: Pick<SavedAutomation, 'toolStatus'> | null, catalog: Catalog | null): ToolNote {
  const known = TOOL_LABELS[tool.type];
  const action = gitApps(catalog).flatMap((app) => app.actions.map((a) => ({ ...a, app: app.name }))).find((a) => a.id === tool.type);
  const label = known?.label ?? (action ? `${action.app}: ${action.label}` : tool.type);
  let note = known?.note ?? '';
  let warning = false;
  if (tool.type === 'pr.comment' && !definition.triggers.some((t) => t.type === 'event')) {
    note = 'needs a pull request trigger';
    warning = true;
  }
  const status = saved?.toolStatus.find((s) => s.type === tool.type);
  if (status && !status.ready) {
    note = status.reason ?? 'not ready';
    warning = true;
  }
  return { label, note, warning };
}

/** A copy of a saved automation to open in the builder: named "… (copy)", switched off. */
export function duplicateOf(definition: Definition): Definition {
  return { ...definition, name: `${definition.name} (copy)`.slice(0, LIMITS.name), enabled: false };
}
