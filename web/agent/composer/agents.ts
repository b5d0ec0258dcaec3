// The agents a task can run with: the built-in ones, repository agents (files
// in a repository or a linked folder) and plugin agents, with their text
// forms and how several repositories' agents are put together.

import { agentSlug, type AgentSelection } from '../session/requestFields';

export { agentSlug, type AgentSelection };

export interface BuiltInAgent {
  id: 'agent' | 'ask' | 'plan';
  name: string;
  description: string;
}

export const BUILT_IN_AGENTS: readonly BuiltInAgent[] = [
  { id: 'agent', name: 'Agent', description: 'General-purpose AI agent for software engineering tasks' },
  { id: 'ask', name: 'Ask', description: 'Answer questions about your codebase without making any changes' },
  { id: 'plan', name: 'Plan', description: 'Produce a structured implementation plan without writing any code' },
];

export const DEFAULT_AGENT: AgentSelection = { kind: 'system', slug: 'agent' };

/** An agent file of a repository or a linked folder. */
export interface RepositoryAgent {
  repo: string;
  path: string;
  name: string;
  description: string | null;
  folder: string;
}

/** An agent that a plugin brings. */
export interface PluginAgentChoice {
  plugin: string;
  name: string;
  pluginDisplayName?: string;
  description?: string;
}

/** The agent's name from its file path: the last segment without its extension and a final ".agent". */
export function agentNameOfPath(path: string): string {
  const last = path.split('/').filter((s) => s !== '').at(-1) ?? path;
  const dot = last.lastIndexOf('.');
  const stem = dot > 0 ? last.slice(0, dot) : last;
  return stem.endsWith('.agent') ? stem.slice(0, -'.agent'.length) : stem;
}

const PLUGIN_FORM = /^plugin:([a-z0-9][a-z0-9.-]*)\/([^/\s]+)$/;

/** Reads a text form back; null for anything that is none. */
export function parseAgentSlug(text: string): AgentSelection | null {
  const plugin = PLUGIN_FORM.exec(text);
  if (plugin) return { kind: 'plugin', plugin: plugin[1] ?? '', name: plugin[2] ?? '' };
  if (text.startsWith('plugin:')) return null;
  if (text.startsWith('repo:')) {
    const rest = text.slice('repo:'.length);
    const colon = rest.indexOf(':');
    if (colon <= 0) return null;
    const path = rest.slice(colon + 1);
    if (path === '') return null;
    return { kind: 'repository', repo: rest.slice(0, colon), path, name: agentNameOfPath(path) };
  }
  return BUILT_IN_AGENTS.some((agent) => agent.id === text) ? { kind: 'system', slug: text } : null;
}

export const sameAgent = (a: AgentSelection | null, b: AgentSelection | null) => a !== null && b !== null && agentSlug(a) === agentSlug(b);

/** The display name of a selection. */
export function agentDisplayName(selection: AgentSelection): string {
  switch (selection.kind) {
    case 'system':
      return BUILT_IN_AGENTS.find((agent) => agent.id === selection.slug)?.name ?? selection.slug;
    case 'repository':
    case 'plugin':
      return selection.name;
  }
}

export const repositoryAgentSelection = (agent: RepositoryAgent): AgentSelection => ({ kind: 'repository', repo: agent.repo, path: agent.path, name: agent.name });

export const pluginAgentSelection = (agent: PluginAgentChoice): AgentSelection => ({
  kind: 'plugin',
  plugin: agent.plugin,
  name: agent.name,
  ...(agent.pluginDisplayName ? { pluginDisplayName: agent.pluginDisplayName } : {}),
});

const agentKey = (agent: Pick<RepositoryAgent, 'repo' | 'path'>) => `${agent.repo.toLowerCase()}:${agent.path}`;

/** Agents of several lists without duplicates (same repository, ignoring case, and path), first seen kept. */
export function mergeAgents(lists: readonly (readonly RepositoryAgent[])[]): RepositoryAgent[] {
  const seen = new Set<string>();
  const merged: RepositoryAgent[] = [];
  for (const list of lists) {
    for (const agent of list) {
      const key = agentKey(agent);
      if (seen.has(key)) continue;
      seen.add(key);
      merged.push(agent);
    }
  }
  return merged;
}

/** Repositories without case-insensitive duplicates, first spelling kept. */
export function distinctRepositories(repos: readonly string[]): string[] {
  const seen = new Set<string>();
  return repos.filter((repo) => {
    const key = repo.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** The repository name a linked folder's agents go under: its last path component without ":", or "folder". */
export function folderRepoName(folderPath: string): string {
  const last = folderPath.split(/[/\\]/).filter((s) => s !== '').at(-1) ?? '';
  const cleaned = last.replace(/:/g, '');
  return cleaned === '' ? 'folder' : cleaned;
}

/** Names that occur in more than one repository, to be shown with their repository. */
export function ambiguousNames(agents: readonly RepositoryAgent[]): Set<string> {
  const repos = new Map<string, Set<string>>();
  for (const agent of agents) {
    const set = repos.get(agent.name) ?? new Set<string>();
    set.add(agent.repo.toLowerCase());
    repos.set(agent.name, set);
  }
  return new Set([...repos].filter(([, set]) => set.size > 1).map(([name]) => name));
}

/**
 * The selection kept when the offered agents change: a repository agent that
 * is no longer offered falls back to the default agent.
 */
export function keepOfferedSelection(selection: AgentSelection, offered: readonly RepositoryAgent[]): AgentSelection {
  if (selection.kind !== 'repository') return selection;
  const key = agentKey(selection);
  return offered.some((agent) => agentKey(agent) === key) ? selection : DEFAULT_AGENT;
}

/** Whether a repository agent matches a search by its name or path. */
export function agentMatches(agent: RepositoryAgent, query: string): boolean {
  const q = query.trim().toLowerCase();
  return q === '' || agent.name.toLowerCase().includes(q) || agent.path.toLowerCase().includes(q);
}
