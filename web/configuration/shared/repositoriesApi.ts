import { apiRoutes, cachedGet, listRows, readBranchNames, readRepository as readServiceRepository, repoPathOf } from '../../shell';
import { connectionHost, type Connection } from './connections';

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

/** The query that names a connection to the repository routes: its provider, and its host unless that is the public one. */
export function providerParams(connection: Pick<Connection, 'provider' | 'host'>): Record<string, string> {
  const host = connectionHost(connection);
  return host === `${connection.provider}.com` ? { provider: connection.provider } : { provider: connection.provider, host };
}

/** A repository row, without a default branch as "". */
export function readRepository(value: unknown): Repository | null {
  const repository = readServiceRepository(value);
  return repository && { ...repository, defaultBranch: repository.defaultBranch ?? '' };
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
  return { items: readBranchNames(rows), more: rows.length >= REPOSITORY_PAGE };
}

export { repoPathOf };
