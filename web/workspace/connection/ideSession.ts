import { isAxiosError } from 'axios';
import { apiClient, apiRoutes } from '../../shell';
import { IdeUnavailable } from './errors';
import type { WorkspaceCapabilities, WorkspaceRepo } from './types';

/** A session of the cloud workspace bridge. */
export interface IdeSession {
  bridgeUrl: string;
  workspaceId: string;
  token: string;
  expiresAt?: string;
  refreshAfter?: string;
  scopes: string[];
  capabilities: WorkspaceCapabilities;
  root: string;
  repos: WorkspaceRepo[];
  protocol: number;
}

export const ideCloseCodes = {
  tokenExpired: 4401,
  revoked: 4403,
  idle: 4408,
  pausing: 4410,
  rateLimited: 4429,
  internal: 4500,
  noPong: 4000,
  refused: 1008,
} as const;

type Raw = Record<string, unknown>;

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);
const pick = (raw: Raw, camel: string, snake: string): unknown => raw[camel] ?? raw[snake];

function reposOf(value: unknown): WorkspaceRepo[] {
  if (!Array.isArray(value)) return [];
  return value.map((item) => {
    const repo = (item ?? {}) as Raw;
    const baseBranch = text(pick(repo, 'baseBranch', 'base_branch'));
    return {
      path: String(repo.path ?? ''),
      slug: String(repo.slug ?? ''),
      primary: repo.primary === true,
      ...(baseBranch !== undefined ? { baseBranch } : {}),
    };
  });
}

function capabilitiesOf(value: unknown): WorkspaceCapabilities {
  const raw = (typeof value === 'object' && value !== null ? value : {}) as Raw;
  return { terminal: raw.terminal === true, watch: raw.watch === true, git: raw.git === true, ports: raw.ports === true };
}

/** The session from either camelCase or snake_case keys. */
export function toIdeSession(value: unknown): IdeSession {
  const raw = (typeof value === 'object' && value !== null ? value : {}) as Raw;
  const bridgeUrl = text(pick(raw, 'bridgeUrl', 'bridge_url'));
  const workspaceId = text(pick(raw, 'workspaceId', 'workspace_id'));
  const token = text(raw.token);
  if (!bridgeUrl || !workspaceId || !token) {
    throw new Error('Not an IDE session: bridgeUrl, workspaceId and token are required');
  }
  const expiresAt = text(pick(raw, 'expiresAt', 'expires_at'));
  const refreshAfter = text(pick(raw, 'refreshAfter', 'refresh_after'));
  const scopes = Array.isArray(raw.scopes) ? raw.scopes.filter((s): s is string => typeof s === 'string') : [];
  const protocol = typeof raw.protocol === 'number' ? raw.protocol : 0;
  return {
    bridgeUrl,
    workspaceId,
    token,
    ...(expiresAt !== undefined ? { expiresAt } : {}),
    ...(refreshAfter !== undefined ? { refreshAfter } : {}),
    scopes,
    capabilities: capabilitiesOf(raw.capabilities),
    root: text(raw.root) ?? '',
    repos: reposOf(raw.repos),
    protocol,
  };
}

function base64UrlDecode(part: string): string {
  const padded = part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '=');
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

/** The session id: the "sid" claim of the token's middle part. */
export function sessionIdOf(token: string): string {
  let sid: unknown;
  try {
    const claims = JSON.parse(base64UrlDecode(token.split('.')[1] ?? '')) as Raw;
    sid = claims.sid;
  } catch {
    sid = undefined;
  }
  if (typeof sid !== 'string') throw new Error('The IDE token has no session');
  return sid;
}

const enc = encodeURIComponent;

/** The bridge's routes, relative to the session's bridge URL. */
export const ideBridgeRoutes = {
  sessions: (ws: string) => `/v1/workspaces/${enc(ws)}/ide/sessions`,
  revoke: (ws: string) => `/v1/workspaces/${enc(ws)}/ide/revoke`,
  tickets: (ws: string) => `/v1/workspaces/${enc(ws)}/ide/tickets`,
  events: (ws: string, ticket: string) => `/v1/workspaces/${enc(ws)}/ide/events?ticket=${enc(ticket)}`,
  locks: (ws: string) => `/v1/workspaces/${enc(ws)}/locks`,
  agentLock: (ws: string, run: string) => `/v1/workspaces/${enc(ws)}/locks/agent?runId=${enc(run)}`,
  files: (ws: string) => `/v1/workspaces/${enc(ws)}/ide/files`,
  tree(ws: string, path: string, depth?: number, cursor?: string) {
    let url = `${this.files(ws)}/tree?path=${enc(path)}`;
    if (depth !== undefined) url += `&depth=${enc(String(depth))}`;
    if (cursor !== undefined) url += `&cursor=${enc(cursor)}`;
    return url;
  },
  content(ws: string, path: string) {
    return `${this.files(ws)}/content?path=${enc(path)}`;
  },
  raw(ws: string, path: string) {
    return `${this.files(ws)}/raw?path=${enc(path)}`;
  },
  mkdir(ws: string) {
    return `${this.files(ws)}/mkdir`;
  },
  rename(ws: string) {
    return `${this.files(ws)}/rename`;
  },
  remove(ws: string, path: string, recursive?: boolean) {
    return `${this.files(ws)}?path=${enc(path)}${recursive ? '&recursive=1' : ''}`;
  },
  terminals: (ws: string) => `/v1/workspaces/${enc(ws)}/ide/terminals`,
  terminal: (ws: string, name: string) => `/v1/workspaces/${enc(ws)}/ide/terminals/${enc(name)}`,
  terminalAttach: (ws: string, name: string, ticket: string, cols: number, rows: number) =>
    `/v1/workspaces/${enc(ws)}/ide/terminals/${enc(name)}/attach?ticket=${enc(ticket)}&cols=${enc(String(cols))}&rows=${enc(String(rows))}`,
};

/** Asks the service for a session of the task's cloud workspace. */
export async function openIdeSession(threadId: string, options: { sessionId?: string } = {}): Promise<unknown> {
  const body = options.sessionId !== undefined ? { session_id: options.sessionId } : {};
  try {
    const response = await apiClient.post<unknown>(apiRoutes.threadIdeSession(threadId), body);
    return response.data;
  } catch (error) {
    if (isAxiosError(error) && error.response?.status === 409) {
      const data = error.response.data as { error?: { code?: unknown; reason?: unknown; message?: unknown } } | undefined;
      const detail = data?.error;
      if (detail?.code === 'ide_unavailable') {
        const reason = typeof detail.reason === 'string' ? detail.reason : 'unknown';
        throw new IdeUnavailable(reason, typeof detail.message === 'string' ? detail.message : undefined);
      }
    }
    throw error;
  }
}
