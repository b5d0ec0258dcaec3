import { hostSignInStatusAtStart, invoke } from '../framework';
import { isMenuCommandId, nativeCommands as c, nativeEvents as e, type MenuCommandId } from './commands';
import type { HostConfig } from './config';
import { subscribeHostEvent } from './events';
import { createLocalWorkspaceBridge, type LocalWorkspaceBridge } from './workspace';

export type Unsubscribe = () => void;

/** The sign-in state as the host reports it; only `status` is read here. */
export type AuthState = { status: string } & Record<string, unknown>;

export type McpConfigErrorKind = 'conflict' | 'invalid' | 'io';
export type McpConfigError = { kind: McpConfigErrorKind } & Record<string, unknown>;

export function isMcpConfigError(value: unknown): value is McpConfigError {
  if (typeof value !== 'object' || value === null) return false;
  const kind = (value as { kind?: unknown }).kind;
  return kind === 'conflict' || kind === 'invalid' || kind === 'io';
}

export type ApprovalMode = 'manual' | 'auto';

export interface LinkedFolder {
  path: string;
  name?: string;
  approvalMode?: ApprovalMode;
  [key: string]: unknown;
}

export interface LocalFoldersBridge {
  list(): Promise<LinkedFolder[]>;
  pick(): Promise<LinkedFolder | null>;
  setApprovalMode(path: string, mode: ApprovalMode): Promise<LinkedFolder>;
  forget(path: string): Promise<unknown>;
  reveal(path: string): Promise<unknown>;
  openMcpConfig(folder?: string): Promise<unknown>;
  readMcpConfig(folder?: string): Promise<unknown>;
  writeMcpConfig(text: string, revision: string | null, folder?: string): Promise<unknown>;
}

export interface UpdatesBridge {
  pending(): Promise<string | null>;
  apply(): Promise<unknown>;
  onAvailable(callback: (version: string) => void): Unsubscribe;
}

export interface DesktopHost {
  kind: 'desktop';
  config: HostConfig;
  auth: {
    /** The sign-in state's status as this document started, or null when the host gave none. */
    statusAtStart: string | null;
    getState(): Promise<AuthState>;
    signIn(): Promise<AuthState>;
    signOut(): Promise<unknown>;
    onChange(callback: (state: AuthState) => void): Unsubscribe;
  };
  openExternal(url: string): Promise<unknown>;
  oauthReturnUrl(): Promise<string>;
  onOAuthReturn(callback: (query: string) => void): Unsubscribe;
  setEnvironment(environment: string): Promise<unknown>;
  notifyRun(notice: unknown): void;
  onOpenThread(callback: (threadId: string) => void): Unsubscribe;
  onMenuCommand(callback: (command: MenuCommandId) => void): Unsubscribe;
  updates: UpdatesBridge;
  localFolders: LocalFoldersBridge;
  localWorkspace: LocalWorkspaceBridge;
}

const folderArgs = (folder?: string) => (folder === undefined ? {} : { folder });

export function createDesktopHost(config: HostConfig): DesktopHost {
  return {
    kind: 'desktop',
    config,
    auth: {
      statusAtStart: hostSignInStatusAtStart(),
      getState: () => invoke<AuthState>(c.authState),
      signIn: () => invoke<AuthState>(c.authSignIn),
      signOut: () => invoke(c.authSignOut),
      onChange: (callback) => subscribeHostEvent<AuthState>(e.authChanged, callback),
    },
    openExternal: (url) => invoke(c.openExternal, { url }),
    oauthReturnUrl: () => invoke<string>(c.oauthReturnListen),
    onOAuthReturn: (callback) => subscribeHostEvent<string>(e.oauthReturn, callback),
    setEnvironment: (environment) => invoke(c.setEnvironment, { environment }),
    notifyRun(notice) {
      invoke(c.notifyRun, { notice }).catch(() => {});
    },
    onOpenThread: (callback) => subscribeHostEvent<string>(e.openThread, callback),
    onMenuCommand: (callback) =>
      subscribeHostEvent<unknown>(e.menuCommand, (payload) => {
        if (isMenuCommandId(payload)) callback(payload);
      }),
    updates: {
      pending: () => invoke<string | null>(c.updatePending),
      apply: () => invoke(c.updateApply),
      onAvailable: (callback) => subscribeHostEvent<string>(e.updateAvailable, callback),
    },
    localFolders: {
      list: () => invoke<LinkedFolder[]>(c.localFoldersList),
      pick: () => invoke<LinkedFolder | null>(c.localFolderPick),
      setApprovalMode: (path, mode) => invoke<LinkedFolder>(c.localFolderSetApproval, { path, mode }),
      forget: (path) => invoke(c.localFolderForget, { path }),
      reveal: (path) => invoke(c.localFolderReveal, { path }),
      openMcpConfig: (folder) => invoke(c.localMcpConfigOpen, folderArgs(folder)),
      readMcpConfig: (folder) => invoke(c.localMcpConfigRead, folderArgs(folder)),
      writeMcpConfig: (text, revision, folder) => invoke(c.localMcpConfigWrite, { text, revision, ...folderArgs(folder) }),
    },
    localWorkspace: createLocalWorkspaceBridge(),
  };
}
