import { apiRoutes, cachedGet, listRows } from '../../shell';
import { connectionHost, type Connection } from '../integrations/connections';

/** A repository as the pickers offer it. */
export interface Repository {
  /** The clone URL. */
  id: string;
  name: string;
  owner: string;
  cloneUrl: string;
  /** "owner/name" (the full name when the host gives one). */
  label: string;
  defaultBranch: string;
}

export const REPOSITORY_PAGE = 50;
const TTL_MS = 30_000;

const str = (value: unknown) => (typeof value === 'string' ? value : '');

/** The query that names a connection to the repository routes: its provider, and its host unless that is the public one. */
export function providerParams(connection: Pick<Connection, 'provider' | 'host'>): Record<string, string> {
  const host = connectionHost(connection);
  return host === `${connection.provider}.com` ? { provider: connection.provider } : { provider: connection.provider, host };
}

export function readRepository(value: unknown): Repository | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  const owner = typeof raw.owner === 'object' && raw.owner !== null ? str((raw.owner as { login?: unknown }).login) : str(raw.owner);
  const name = str(raw.name);
  const cloneUrl = str(raw.cloneUrl) || str(raw.clone_url);
  if (owner === '' || name === '' || cloneUrl === '') return null;
  return {
    id: cloneUrl,
    name,
    owner,
    cloneUrl,
    label: str(raw.fullName) || str(raw.full_name) || `${owner}/${name}`,
    defaultBranch: str(raw.defaultBranch) || str(raw.default_branch),
  };
}

export async function searchRepositories(connection: Connection, query: string, page: number, signal?: AbortSignal): Promise<{ items: Repository[]; more: boolean }> {
  const params = { ...providerParams(connection), page, per_page: REPOSITORY_PAGE, ...(query.trim() ? { q: query.trim() } : {}) };
  const data = await cachedGet<unknown>(apiRoutes.repositories, { params, ttlMs: TTL_MS, ...(signal ? { signal } : {}) });
  const rows = listRows(data);
  return { items: rows.map(readRepository).filter((r): r is Repository => r !== null), more: rows.length >= REPOSITORY_PAGE };
}

export async function searchBranches(connection: Connection, repo: string, query: string, page: number, signal?: AbortSignal): Promise<{ items: string[]; more: boolean }> {
  const params = { ...providerParams(connection), repo, page, per_page: REPOSITORY_PAGE, ...(query.trim() ? { q: query.trim() } : {}) };
  const data = await cachedGet<unknown>(`${apiRoutes.repositories}/branches`, { params, ttlMs: TTL_MS, ...(signal ? { signal } : {}) });
  const rows = listRows(data);
  const names = rows.map((row) => (typeof row === 'object' && row !== null ? str((row as { name?: unknown }).name) : '')).filter((name) => name !== '');
  return { items: names, more: rows.length >= REPOSITORY_PAGE };
}

/** "owner/name" of a clone URL, for the branch routes. */
export function repoPathOf(cloneUrl: string): string {
  const trimmed = cloneUrl.trim().replace(/\.git$/i, '');
  const scp = /^[^@/\s]+@[^:/\s]+:(.+)$/.exec(trimmed);
  if (scp?.[1]) return scp[1];
  try {
    return new URL(trimmed).pathname.replace(/^\/+|\/+$/g, '');
  } catch {
    return trimmed;
  }
}
