// The local MCP servers of one scope: the user's file ("Global (every folder)") or a linked
// folder's own. Runtime calls open the runtime on the folder (the task library's folder for the
// user's scope); file calls go to the host's mcp.json commands.
import { localRuntimeHost, type LocalTransport } from '../../client';
import { isMcpConfigError } from '../../shell';
import { localRuns } from '../shared/localMcp';

export const NOT_AVAILABLE = 'Local tasks are not available in this app.';
export const FILES_NOT_AVAILABLE = 'Not available in this app.';

export type McpSource = 'user' | 'project' | 'options';
export type McpState = 'configured' | 'connected' | 'failed' | 'invalid' | 'unauthorized' | 'untrusted' | 'disabled';

export interface McpServer {
  name: string;
  source: McpSource;
  file: string | null;
  transport: 'stdio' | 'http' | 'sse' | null;
  target: string;
  description: string | null;
  enabled: boolean;
  state: McpState;
  error: string | null;
  toolCount: number | null;
  oauth: { signedIn: boolean; clientSecret?: 'saved' } | null;
  secrets: { key: string; saved: boolean }[];
}

export type SignInStart = { status: 'authorized'; server: McpServer } | { id: string; authorizationUrl: string };

export class SignInCancelled extends Error {
  constructor() {
    super('The sign-in was cancelled.');
    this.name = 'SignInCancelled';
  }
}

export interface McpProblem {
  file: string;
  server: string | null;
  message: string;
}

export interface McpListing {
  servers: McpServer[];
  problems: McpProblem[];
  workspaceTrusted: boolean;
}

export interface McpConfigFile {
  path: string;
  exists: boolean;
  text: string;
  revision: string;
}

/** null: the user's own file. */
export type McpFolder = string | null;

function cwdOf(folder: McpFolder): string {
  const runs = localRuns();
  if (!runs) throw new Error(NOT_AVAILABLE);
  return folder ?? runs.libraryDir;
}

/**
 * Opens the runtime on the folder, on a connection of its own, for `work`; the handle is
 * disposed and the connection closed in every case. The runtime answers the records below.
 */
async function onRuntime<T>(folder: McpFolder, work: (runtime: LocalTransport) => Promise<unknown>): Promise<T> {
  const cwd = cwdOf(folder);
  return (await localRuntimeHost().withOwnRuntime({ local: { cwd } }, work)) as T;
}

const scopeOf = (folder: McpFolder) => (folder === null ? 'user' : 'project');

export const localMcpApi = {
  list: (folder: McpFolder, connect: boolean) => onRuntime<McpListing>(folder, (t) => t.listMcpServers({ connect })),
  add: (folder: McpFolder, name: string, entry: Record<string, unknown>) =>
    onRuntime<McpServer>(folder, (t) => t.addMcpServer({ name, scope: scopeOf(folder), entry })),
  remove: (folder: McpFolder, server: McpServer) =>
    onRuntime<null>(folder, (t) => t.removeMcpServer({ name: server.name, scope: server.source === 'project' ? 'project' : 'user' })),
  setEnabled: (folder: McpFolder, name: string, enabled: boolean) => onRuntime<McpServer>(folder, (t) => t.setMcpServerEnabled({ name, enabled })),
  trustWorkspace: (folder: McpFolder) => onRuntime<null>(folder, (t) => t.trustMcpWorkspace()),
  signOut: (folder: McpFolder, name: string) => onRuntime<McpServer>(folder, (t) => t.signOutMcpServer(name)),
  /** Keeps (or, with null, forgets) a value behind "${secret:KEY}"; the value never comes back. */
  setSecret: (folder: McpFolder, name: string, key: string, value: string | null) =>
    onRuntime<McpServer>(folder, (t) => t.setMcpServerSecret({ name, key, value })),
  setClientSecret: (folder: McpFolder, name: string, secret: string | null) => onRuntime<McpServer>(folder, (t) => t.setMcpClientSecret({ name, secret })),

  /**
   * Signs in to a server reached at a URL (HTTP or SSE): the runtime finds its sign-in and
   * listens on 127.0.0.1, `open` shows the authorization address in the browser, and the runtime
   * waits for the return. Begin, complete and cancel go to one runtime process. Aborting cancels
   * the sign-in.
   */
  signIn(folder: McpFolder, name: string, open: (url: string) => Promise<unknown>, signal: AbortSignal): Promise<McpServer> {
    return onRuntime<McpServer>(folder, async (runtime) => {
      const begun = await runtime.beginMcpSignIn(name);
      if ('status' in begun) return begun.server;
      const cancel = () => void runtime.cancelMcpSignIn(begun.id).catch(() => {});
      if (signal.aborted) {
        cancel();
        throw new SignInCancelled();
      }
      signal.addEventListener('abort', cancel, { once: true });
      try {
        await open(begun.authorizationUrl);
        return await runtime.completeMcpSignIn({ id: begun.id });
      } catch (e) {
        if (signal.aborted) throw new SignInCancelled();
        throw e;
      } finally {
        signal.removeEventListener('abort', cancel);
      }
    });
  },

  async read(folder: McpFolder): Promise<McpConfigFile> {
    const runs = localRuns();
    if (!runs) throw new Error(FILES_NOT_AVAILABLE);
    return (await runs.readMcpConfig(folder ?? undefined)) as McpConfigFile;
  },
  async write(text: string, revision: string, folder: McpFolder): Promise<McpConfigFile> {
    const runs = localRuns();
    if (!runs) throw new Error(FILES_NOT_AVAILABLE);
    return (await runs.writeMcpConfig(text, revision, folder ?? undefined)) as McpConfigFile;
  },
  async open(folder: McpFolder): Promise<void> {
    const runs = localRuns();
    if (!runs) throw new Error(FILES_NOT_AVAILABLE);
    await runs.openMcpConfig(folder ?? undefined);
  },
};

/** The text to show for a failure: a configuration error's or any error's message, else `fallback`. */
export function mcpErrorText(error: unknown, fallback: string): string {
  if (isMcpConfigError(error) && typeof error.message === 'string' && error.message !== '') return error.message;
  if (error instanceof Error && error.message !== '') return error.message;
  return fallback;
}

/** The conflict's current file, when the failure is one. */
export function conflictOf(error: unknown): McpConfigFile | null {
  if (isMcpConfigError(error) && error.kind === 'conflict' && typeof error.current === 'object' && error.current !== null) return error.current as McpConfigFile;
  return null;
}

export type Tone = 'ok' | 'bad' | 'warning' | 'idle';

/** The state badge: its whole text (the tooltip), the part shown and its tone. */
export function stateBadge(server: Pick<McpServer, 'state' | 'error' | 'toolCount'>): { text: string; short: string; tone: Tone } {
  const make = (text: string, tone: Tone) => ({ text, short: text.split(':')[0] ?? text, tone });
  switch (server.state) {
    case 'connected':
      return make(server.toolCount === null ? 'Connected' : `Connected · ${String(server.toolCount)} ${server.toolCount === 1 ? 'tool' : 'tools'}`, 'ok');
    case 'failed':
      return make(`Failed: ${server.error ?? ''}`, 'bad');
    case 'invalid':
      return make(`Invalid: ${server.error ?? ''}`, 'bad');
    case 'unauthorized':
      return make('Needs sign-in', 'warning');
    case 'untrusted':
      return make('Off until you trust this folder', 'warning');
    case 'disabled':
      return make('Off', 'idle');
    case 'configured':
      return make('Not checked yet', 'idle');
  }
}

const KEPT_STATES: readonly McpState[] = ['connected', 'failed', 'unauthorized'];

/**
 * A quick listing with the kept results of an earlier check: a server still enabled, with the
 * same target and sign-in flag, that is only "configured" now takes its kept state. A result
 * belongs to the entry it checked: a name is one entry per listing (a folder's own file shadows
 * the user's), but between two listings it can pass to another file's entry with other values
 * (its own key, its own sign-in), so the entry is known by its source, file and name.
 */
export function mergeKept(fresh: McpListing, kept: McpListing | undefined): McpListing {
  if (!kept) return fresh;
  const entryOf = (s: McpServer) => JSON.stringify([s.source, s.file, s.name]);
  const byEntry = new Map(kept.servers.map((s) => [entryOf(s), s]));
  return {
    ...fresh,
    servers: fresh.servers.map((s) => {
      const old = byEntry.get(entryOf(s));
      if (!old || s.state !== 'configured' || !s.enabled || !old.enabled || old.target !== s.target) return s;
      if ((old.oauth?.signedIn ?? null) !== (s.oauth?.signedIn ?? null) || !KEPT_STATES.includes(old.state)) return s;
      return { ...s, state: old.state, error: old.error, toolCount: old.toolCount };
    }),
  };
}
