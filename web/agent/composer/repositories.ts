// Repositories, branches and repository agents as the cloud pickers read
// them: cached GETs kept 30 s, 50 a page.

import { apiRoutes, cachedGet } from '../../shell';
import { agentNameOfPath, distinctRepositories, mergeAgents, type RepositoryAgent } from './agents';
import { connectionHost, providerParams, type GitConnection } from './connections';
import { isObject, listRows, readBranchNames, readRepository, repoPathOf, type ServiceRepository } from '../../shell';

export { readRepository };

export const PAGE_SIZE = 50;
export const CACHE_MS = 30_000;
/** The primary and nine extra repositories. */
export const MAX_REPOSITORIES = 10;
/** A bound on the pages of an environment's agents, so a service that always answers a full page ends. */
const MAX_AGENT_PAGES = 20;

export type RepositoryEntry = ServiceRepository;

export interface Listing<T> {
  items: T[];
  more: boolean;
}

const str = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function readRepositoryAgent(value: unknown, repo: string): RepositoryAgent | null {
  if (!isObject(value)) return null;
  const path = str(value.path);
  const name = str(value.name) ?? (path ? agentNameOfPath(path) : null);
  if (path === null || name === null) return null;
  return { repo: str(value.repo) ?? repo, path, name, description: str(value.description), folder: str(value.folder) ?? '' };
}

/** "owner/name" of a repository entry or a clone URL. */
export const repoPath = (repository: RepositoryEntry | string): string =>
  typeof repository === 'string' ? repoPathOf(repository) : `${repository.owner}/${repository.name}`;

const withQuery = (q: string) => ({ q: q.trim() });
const opts = (signal?: AbortSignal) => (signal ? { signal } : {});

export async function listRepositories(params: Record<string, string>, q: string, page: number, signal?: AbortSignal): Promise<Listing<RepositoryEntry>> {
  const data = await cachedGet<unknown>(apiRoutes.repositories, { params: { ...params, page, per_page: PAGE_SIZE, ...withQuery(q) }, ttlMs: CACHE_MS, ...opts(signal) });
  const rows = listRows(data);
  return { items: rows.map(readRepository).filter((r): r is RepositoryEntry => r !== null), more: rows.length >= PAGE_SIZE };
}

export async function listBranches(params: Record<string, string>, repo: string, q: string, page: number, signal?: AbortSignal): Promise<Listing<string>> {
  const data = await cachedGet<unknown>(`${apiRoutes.repositories}/branches`, { params: { ...params, repo, page, per_page: PAGE_SIZE, ...withQuery(q) }, ttlMs: CACHE_MS, ...opts(signal) });
  const rows = listRows(data);
  return { items: readBranchNames(rows), more: rows.length >= PAGE_SIZE };
}

export async function listRepositoryAgents(
  params: Record<string, string>,
  repo: string,
  ref: string | null,
  q: string,
  page: number,
  signal?: AbortSignal,
): Promise<Listing<RepositoryAgent>> {
  const data = await cachedGet<unknown>(apiRoutes.repositoryAgents, {
    params: { ...params, repo, ...(ref ? { ref } : {}), page, per_page: PAGE_SIZE, ...withQuery(q) },
    ttlMs: CACHE_MS,
    ...opts(signal),
  });
  const rows = listRows(data);
  return { items: rows.map((row) => readRepositoryAgent(row, repo)).filter((a): a is RepositoryAgent => a !== null), more: rows.length >= PAGE_SIZE };
}

/** One repository whose agents are asked for: owner/name and the branch. */
export interface AgentSource {
  repo: string;
  ref: string | null;
}

/**
 * The same page of agents of several repositories (de-duplicated ignoring
 * case), merged without duplicates; more pages exist when any repository
 * returned a full page.
 */
export async function agentsOfRepositories(
  params: Record<string, string>,
  sources: readonly AgentSource[],
  q: string,
  page: number,
  signal?: AbortSignal,
): Promise<Listing<RepositoryAgent>> {
  const repos = distinctRepositories(sources.map((s) => s.repo));
  const pages = await Promise.all(repos.map((repo) => listRepositoryAgents(params, repo, sources.find((s) => s.repo === repo)?.ref ?? null, q, page, signal)));
  return { items: mergeAgents(pages.map((p) => p.items)), more: pages.some((p) => p.more) };
}

/** An environment's repository as its record names it. */
export interface EnvironmentRepository {
  url: string;
  branch: string | null;
}

export function readEnvironmentRepositories(environment: unknown): EnvironmentRepository[] {
  if (!isObject(environment) || !Array.isArray(environment.repositories)) return [];
  return environment.repositories
    .map((repo) => (isObject(repo) ? { url: str(repo.url) ?? str(repo.cloneUrl) ?? '', branch: str(repo.branch) } : null))
    .filter((repo): repo is EnvironmentRepository => repo !== null && repo.url !== '');
}

const hostOfUrl = (url: string) => {
  const scp = /^[^@/\s]+@([^:/\s]+):/.exec(url);
  if (scp?.[1]) return scp[1].toLowerCase();
  try {
    return new URL(url).host.toLowerCase();
  } catch {
    return '';
  }
};

/**
 * Every page of the agents of repositories named by their clone URLs, each
 * asked through the user's connection of its host (compared ignoring case).
 */
export async function agentsOfUrls(repos: readonly (EnvironmentRepository | string)[], connections: readonly GitConnection[], signal?: AbortSignal): Promise<RepositoryAgent[]> {
  const groups = new Map<string, { params: Record<string, string>; sources: AgentSource[] }>();
  for (const entry of repos) {
    const repo = typeof entry === 'string' ? { url: entry, branch: null } : entry;
    const host = hostOfUrl(repo.url);
    const connection = connections.find((c) => connectionHost(c) === host);
    if (!connection) continue;
    const group = groups.get(connection.id) ?? { params: providerParams(connection.id, connections), sources: [] };
    group.sources.push({ repo: repoPath(repo.url), ref: repo.branch });
    groups.set(connection.id, group);
  }
  const lists: RepositoryAgent[][] = [];
  for (const { params, sources } of groups.values()) {
    for (let page = 1; page <= MAX_AGENT_PAGES; page += 1) {
      const listing = await agentsOfRepositories(params, sources, '', page, signal);
      lists.push(listing.items);
      if (!listing.more) break;
    }
  }
  return mergeAgents(lists);
}

/** Every page of the agents of an environment's repositories. */
export async function agentsOfEnvironment(environmentId: string, connections: readonly GitConnection[], signal?: AbortSignal): Promise<RepositoryAgent[]> {
  const record = await cachedGet<unknown>(apiRoutes.environment(environmentId), { ttlMs: CACHE_MS, ...opts(signal) });
  return agentsOfUrls(readEnvironmentRepositories(record), connections, signal);
}
