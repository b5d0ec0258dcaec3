import type { LocalInit } from '../client/local/init';
import type { LocalTransport } from '../client/local/transport';
import { registerLocalRuntime } from '../client/local/registration';
import { setTheme } from '../framework';
import { originOf, readHostConfig, registrationUrl, SENTRY_TUNNEL_URL, type HostConfig } from './config';
import { installFetchProxy } from './fetchProxy';
import { createDesktopHost, type AuthState, type DesktopHost, type LocalFoldersBridge, type Unsubscribe } from './host';
import { interceptExternalLinks } from './links';
import { createLocalRuntimePort } from './runtimePort';
import { createLocalTaskLibrary, type LocalTaskLibrary } from './api/localTaskLibrary';
import type { LocalWorkspaceBridge } from './workspace';

export type AuthStatus = 'authenticated' | 'unauthenticated';
export type WindowTheme = 'light' | 'dark' | 'system';

export interface PlatformConfig {
  environment: string;
  apiBaseUrl: string;
  serverUrl: string;
  identityUrl: string;
  settingsUrl: string;
  dashboardUrl: string;
  registrationUrl: string;
  webAppOrigin: string;
  isLocalBackend: false;
}

export interface PlatformLocalRuns {
  folders: LocalFoldersBridge;
  library: LocalTaskLibrary;
  libraryDir: string;
  openMcpConfig: LocalFoldersBridge['openMcpConfig'];
  readMcpConfig: LocalFoldersBridge['readMcpConfig'];
  writeMcpConfig: LocalFoldersBridge['writeMcpConfig'];
  workspace: LocalWorkspaceBridge;
}

export interface Platform {
  kind: 'desktop';
  config: PlatformConfig;
  auth: {
    interactiveSignIn: true;
    /**
     * The host's status as this document started: the first screen is drawn from it, before the
     * first `check` has answered. Null when the host gave none.
     */
    atStart: AuthStatus | null;
    check(): Promise<AuthStatus>;
    signIn(): Promise<AuthStatus>;
    signOut(): Promise<unknown>;
    onChange(callback: (status: AuthStatus) => void): Unsubscribe;
  };
  openExternal: DesktopHost['openExternal'];
  oauthReturnUrl: DesktopHost['oauthReturnUrl'];
  onOAuthReturn: DesktopHost['onOAuthReturn'];
  notifyRun: DesktopHost['notifyRun'];
  onOpenThread: DesktopHost['onOpenThread'];
  onMenuCommand: DesktopHost['onMenuCommand'];
  setWindowTheme(theme: WindowTheme | string): void;
  sentryTunnel: string;
  workspaceIde: true;
  cloudStream: 'sse';
  updates: DesktopHost['updates'];
  localRuns?: PlatformLocalRuns;
}

const statusOf = (status: string): AuthStatus => (status === 'signed-in' ? 'authenticated' : 'unauthenticated');
const authStatus = (state: AuthState): AuthStatus => statusOf(state.status);

export function createPlatform(host: DesktopHost): Platform {
  const config: HostConfig = host.config;
  const platform: Platform = {
    kind: 'desktop',
    config: {
      environment: config.environment,
      apiBaseUrl: config.apiBaseUrl,
      serverUrl: config.serverUrl,
      identityUrl: config.identityUrl,
      settingsUrl: config.settingsUrl,
      dashboardUrl: config.dashboardUrl,
      registrationUrl: registrationUrl(config),
      webAppOrigin: originOf(config.dashboardUrl) ?? '',
      isLocalBackend: false,
    },
    auth: {
      interactiveSignIn: true,
      atStart: host.auth.statusAtStart === null ? null : statusOf(host.auth.statusAtStart),
      check: () => host.auth.getState().then(authStatus),
      signIn: () => host.auth.signIn().then(authStatus),
      signOut: () => host.auth.signOut(),
      onChange: (callback) => host.auth.onChange((state) => callback(authStatus(state))),
    },
    openExternal: host.openExternal,
    oauthReturnUrl: host.oauthReturnUrl,
    onOAuthReturn: host.onOAuthReturn,
    notifyRun: host.notifyRun,
    onOpenThread: host.onOpenThread,
    onMenuCommand: host.onMenuCommand,
    setWindowTheme(theme) {
      const value = theme === 'light' || theme === 'dark' ? theme : null;
      setTheme(value).catch(() => {});
    },
    sentryTunnel: SENTRY_TUNNEL_URL,
    workspaceIde: true,
    cloudStream: 'sse',
    updates: host.updates,
  };
  const localRuns = config.localRuns;
  if (localRuns) {
    const folders = host.localFolders;
    platform.localRuns = {
      folders,
      library: createLocalTaskLibrary(localRuns.libraryDir, createLocalTransport),
      libraryDir: localRuns.libraryDir,
      openMcpConfig: folders.openMcpConfig,
      readMcpConfig: folders.readMcpConfig,
      writeMcpConfig: folders.writeMcpConfig,
      workspace: host.localWorkspace,
    };
  }
  return platform;
}

// The runtime host and its transport load with the first local task operation, not with the page.
const createLocalTransport = (init: LocalInit): Promise<LocalTransport> =>
  import('../client/local/host').then((host) => host.createLocalTransport(init));

let current: Platform | null = null;

/**
 * Starts the desktop bridge: reads the injected configuration (throwing when
 * it is missing), installs the fetch proxy, registers the local runtime,
 * intercepts external links and publishes `platform`.
 */
export function startDesktopBridge(win: Window = window): Platform {
  const host = createDesktopHost(readHostConfig(win.__VANTORELLE_CONFIG__));
  installFetchProxy(host.config, win);
  const localRuns = host.config.localRuns;
  registerLocalRuntime(localRuns ? { openPort: createLocalRuntimePort, libraryDir: localRuns.libraryDir } : null);
  interceptExternalLinks(win, (url) => host.openExternal(url).catch(() => {}));
  if (host.config.os === 'darwin') win.document.documentElement.dataset.scrollbars = 'native';
  current = createPlatform(host);
  return current;
}

/** The platform every module reaches the host through. */
export function getPlatform(): Platform {
  if (!current) throw new Error('The desktop bridge has not been started');
  return current;
}

/** Replaces the published platform (tests, and substitutes for the host). */
export function setPlatform(platform: Platform | null): void {
  current = platform;
}
