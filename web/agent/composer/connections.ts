// The user's active git connections, the query that names one to the
// repository routes, and how the pickers label a git provider.

import { apiRoutes, cachedGet, readConnections as readServiceConnections } from '../../shell';

export interface GitConnection {
  id: string;
  /** The provider name as the service gives it. */
  provider: string;
  providerId: string | null;
  host: string | null;
  login: string | null;
}

export const CONNECTION_GONE = 'This git connection is no longer available';

/**
 * The connections of an answer (an array, or its `result` or `items`) whose status is "active":
 * the composer offers those alone, whatever else a row says of itself.
 */
export function readConnections(data: unknown): GitConnection[] {
  return readServiceConnections(data)
    .filter((row) => row.status === 'active')
    .map(({ id, providerId, provider, host, login }) => ({ id, provider: provider ?? providerId ?? '', providerId, host, login }));
}

export async function loadConnections(signal?: AbortSignal): Promise<GitConnection[]> {
  return readConnections(await cachedGet<unknown>(apiRoutes.connections, signal ? { signal } : {}));
}

/** The provider as the repository routes name it: its id, else its name in lower case. */
export const providerOf = (connection: GitConnection) => connection.providerId ?? connection.provider.toLowerCase();

const bareHost = (host: string) => host.replace(/^https?:\/\//i, '').replace(/\/+$/, '').toLowerCase();

/** The host a connection reaches: its own, else provider + ".com". */
export const connectionHost = (connection: GitConnection) => (connection.host ? bareHost(connection.host) : `${providerOf(connection)}.com`);

/**
 * The query parameters that name a connection to the repository routes: the
 * provider, and the host only when it is not provider + ".com". A connection
 * that is no longer among the active ones is an error.
 */
export function providerParams(connectionId: string | null, connections: readonly GitConnection[]): Record<string, string> {
  const connection = connections.find((c) => c.id === connectionId);
  if (!connection) throw new Error(CONNECTION_GONE);
  const provider = providerOf(connection);
  const host = connectionHost(connection);
  return host === `${provider}.com` ? { provider } : { provider, host };
}

export type ProviderMark = 'github' | 'gitlab' | 'gitea' | 'azure' | 'generic';

/** How the pickers show a provider name (compared trimmed, in lower case, without spaces). */
export function providerLook(name: string | null | undefined): { label: string; mark: ProviderMark } {
  const key = (name ?? '').trim().toLowerCase().replace(/\s+/g, '');
  switch (key) {
    case 'github':
      return { label: 'GitHub', mark: 'github' };
    case 'gitlab':
      return { label: 'GitLab', mark: 'gitlab' };
    case 'gitea':
      return { label: 'Gitea', mark: 'gitea' };
    case 'azure':
    case 'azuredevops':
    case 'azure-devops':
      return { label: 'Azure DevOps', mark: 'azure' };
    default:
      return { label: name?.trim() || 'Git provider', mark: 'generic' };
  }
}

/** The stored connection when it is still active, else the first. */
export function preferredConnection(connections: readonly GitConnection[], stored: string | null): GitConnection | null {
  return connections.find((c) => c.id === stored) ?? connections[0] ?? null;
}
