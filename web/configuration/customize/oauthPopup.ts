import type { StateCreator } from 'zustand';
import type { InstalledPlugin } from './plugins';
import { pluginErrorMessage } from './pluginsApi';

export const POLL_MS = 2000;
export const SIGN_IN_LIMIT_MS = 600_000;

export interface OAuthPopupDeps {
  startConnection(componentId: string, returnUrl: string): Promise<string>;
  installed(): Promise<InstalledPlugin[]>;
  openExternal(url: string): Promise<unknown>;
  /** The page's own origin. */
  pageOrigin: string;
  /** The origin of the web application, or "" when unknown. */
  webAppOrigin: string;
  /** In a plain browser: opens an empty window (no opener) to load the sign-in into. */
  openWindow?: () => { location: { href: string }; close(): void } | null;
}

export interface OAuthPopupState {
  componentId: string | null;
  phase: 'idle' | 'opening' | 'waiting';
  error: string | null;
}

export interface OAuthPopupActions {
  /** Starts a sign-in; resolves with the installed list once the server's connection is active, or null. */
  start(componentId: string): Promise<InstalledPlugin[] | null>;
  cancel(): void;
}

export type OAuthPopup = OAuthPopupState & OAuthPopupActions;

const signedIn = (installed: readonly InstalledPlugin[], componentId: string) =>
  installed.some((plugin) => plugin.servers.some((server) => server.componentId === componentId && server.connection?.status === 'active'));

/** The address the sign-in returns to, and whether the flow ends in this page. */
export function returnAddress(deps: Pick<OAuthPopupDeps, 'pageOrigin' | 'webAppOrigin'>, componentId: string): { url: string; inPage: boolean } {
  const web = deps.webAppOrigin || deps.pageOrigin;
  if (web === deps.pageOrigin) return { url: `${deps.pageOrigin}/agent/customize?connected=${encodeURIComponent(componentId)}`, inPage: true };
  return { url: `${web}/agent/customize/connected`, inPage: false };
}

/**
 * The tool server sign-in's state and actions, one sign-in at a time: opens
 * the service's authorisation in the browser and, when the return does not
 * come back to this page, polls the installed list every 2 s until the
 * server's connection is active (at most 10 minutes). `depsOf` is read when a
 * sign-in starts. The page's one store of it is `useOAuthPopup`.
 */
export function oauthPopup(depsOf: () => OAuthPopupDeps): StateCreator<OAuthPopup> {
  let attempt = 0;
  let stopPolling: (() => void) | undefined;

  return (set, get) => ({
    componentId: null,
    phase: 'idle',
    error: null,

    async start(componentId) {
      if (get().phase !== 'idle') return null;
      const mine = ++attempt;
      const deps = depsOf();
      set({ componentId, phase: 'opening', error: null });
      const { url, inPage } = returnAddress(deps, componentId);
      const popup = !inPage && deps.openWindow ? deps.openWindow() : null;
      try {
        const authorizeUrl = await deps.startConnection(componentId, url);
        if (mine !== attempt) {
          // Cancelled while the sign-in was being started: the window opened for it goes too.
          popup?.close();
          return null;
        }
        if (popup) popup.location.href = authorizeUrl;
        else await deps.openExternal(authorizeUrl);
      } catch (error) {
        popup?.close();
        if (mine === attempt) set({ componentId: null, phase: 'idle', error: pluginErrorMessage(error, 'The sign-in could not be started.') });
        return null;
      }
      if (inPage || mine !== attempt) {
        if (mine === attempt) set({ componentId: null, phase: 'idle' });
        return null;
      }
      set({ phase: 'waiting' });
      return new Promise<InstalledPlugin[] | null>((resolve) => {
        let timer: ReturnType<typeof setTimeout> | undefined;
        let polling = false;
        // This sign-in's own end: a poll under way when it was cancelled lands after it, maybe
        // during the next sign-in, and must neither poll again nor end that one.
        let done = false;
        const started = Date.now();
        const finish = (result: InstalledPlugin[] | null, error: string | null) => {
          if (done) return;
          done = true;
          if (timer !== undefined) clearTimeout(timer);
          timer = undefined;
          if (stopPolling === stop) stopPolling = undefined;
          if (mine === attempt) set({ componentId: null, phase: 'idle', error });
          resolve(result);
        };
        const stop = () => finish(null, null);
        const schedule = () => {
          timer = setTimeout(() => void poll(), POLL_MS);
        };
        const poll = async () => {
          if (polling || done) return;
          polling = true;
          try {
            const installed = await deps.installed();
            if (done) return;
            if (signedIn(installed, componentId)) {
              finish(installed, null);
              return;
            }
          } catch {
            // A failed poll is tried again on the next tick.
          } finally {
            polling = false;
          }
          if (done) return;
          if (Date.now() - started >= SIGN_IN_LIMIT_MS) finish(null, 'The sign-in was not finished. Try again.');
          else schedule();
        };
        stopPolling = stop;
        schedule();
      });
    },

    cancel() {
      attempt += 1;
      const stop = stopPolling;
      stopPolling = undefined;
      if (stop) stop();
      set({ componentId: null, phase: 'idle', error: null });
    },
  });
}

export function buttonText(state: Pick<OAuthPopupState, 'componentId' | 'phase'>, componentId: string, idle: string): string {
  if (state.componentId !== componentId) return idle;
  if (state.phase === 'opening') return 'Opening…';
  if (state.phase === 'waiting') return 'Waiting for sign-in…';
  return idle;
}
