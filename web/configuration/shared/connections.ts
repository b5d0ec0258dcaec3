import { listRows, readConnection } from '../../shell';
import { isGitProviderId, type GitProviderId } from './gitProviders';

/** A git-host connection of the signed-in user, normalised from the service's row. */
export interface Connection {
  id: string;
  provider: GitProviderId;
  isActive: boolean;
  host?: string;
  login?: string;
}


/** A connection row of one of the providers these screens know; null for any other. */
export function normaliseConnection(row: unknown): Connection | null {
  const read = readConnection(row);
  const provider = (read?.providerId ?? read?.provider ?? '').toLowerCase();
  if (!read || !isGitProviderId(provider)) return null;
  const connection: Connection = { id: read.id, provider, isActive: read.active };
  if (read.host !== null) connection.host = read.host;
  if (read.login !== null) connection.login = read.login;
  return connection;
}

export function normaliseConnections(body: unknown): Connection[] {
  return listRows(body).map(normaliseConnection).filter((row): row is Connection => row !== null);
}

/** The provider's active connection: the last one in list order when there are several. */
export function activeConnectionOf(connections: readonly Connection[], provider: GitProviderId): Connection | undefined {
  return connections.findLast((connection) => connection.provider === provider && connection.isActive);
}

/** The lower-case host a connection reaches: its own, or its provider's public host. */
export function connectionHost(connection: Pick<Connection, 'provider' | 'host'>): string {
  const own = connection.host?.trim();
  if (own) return hostOf(own) ?? own.toLowerCase();
  return `${connection.provider}.com`;
}

/** The lower-case host name of a URL or a bare host, or null. */
export function hostOf(address: string): string | null {
  const trimmed = address.trim();
  if (trimmed === '') return null;
  try {
    return new URL(trimmed.includes('://') ? trimmed : `https://${trimmed}`).hostname.toLowerCase() || null;
  } catch {
    return null;
  }
}

export type ServerCheck = { ok: true; host: string } | { ok: false };

/**
 * A Gitea server as the service wants it: https only, a host name, no
 * credentials, query or fragment; the origin and path without a final "/".
 * A server written without a scheme gets "https://".
 */
export function normaliseGiteaServer(input: string): ServerCheck {
  const trimmed = input.trim();
  if (trimmed === '' || trimmed.includes('?') || trimmed.includes('#')) return { ok: false };
  let url: URL;
  try {
    url = new URL(trimmed.includes('://') ? trimmed : `https://${trimmed}`);
  } catch {
    return { ok: false };
  }
  if (url.protocol !== 'https:' || url.hostname === '' || url.username !== '' || url.password !== '') return { ok: false };
  if (url.search !== '' || url.hash !== '') return { ok: false };
  return { ok: true, host: `${url.origin}${url.pathname}`.replace(/\/+$/, '') };
}

/** A bot form's server: trimmed, without a leading http(s):// and a final "/". */
export function normaliseBotServer(input: string): string {
  return input.trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '');
}

/** A bot form's group or organisation: trimmed of white space and surrounding "/". */
export function normaliseBotSpace(input: string): string {
  return input.trim().replace(/^\/+|\/+$/g, '');
}
