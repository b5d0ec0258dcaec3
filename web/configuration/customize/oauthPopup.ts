import type { StateCreator } from 'zustand';
import type { RefusedConnect } from '../../shell';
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
  /** The name of the server being signed in to, as the Connect that started it gave it. */
  serverName: string | null;
  phase: 'idle' | 'opening' | 'waiting';
  error: string | null;
  /** The screen that started the sign-in: leaving it ends the sign-in. */
  owner: string | null;
  /** The Connect pressed while this sign-in waits, and why nothing happened: read it with `refusalAt`. */
  refused: RefusedConnect | null;
}

/** How a sign-in ended, for the one who started it. */
export type SignInOutcome =
  /** The server's connection is active; the installed list that showed it. */
  | { kind: 'signed-in'; installed: InstalledPlugin[] }
  /** The browser brings the sign-in back to this page's own address, which tells of it. */
  | { kind: 'returns-here' }
  /** Cancelled, left with its screen, or ended with the session. */
  | { kind: 'stopped' }
  /** Not started: another sign-in waits (its Cancel comes first); `refused` says so. */
  | { kind: 'busy' }
  /** Not started, or not finished in time. */
  | { kind: 'failed'; error: string };

export interface SignInStart {
  /** The server's name, for what the other Connects say while this sign-in waits. */
  serverName?: string;
  /** The screen that starts it (see `leave`). */
  owner?: string;
  /** Where its Connect sits, for a refusal to show beside it: the owner's name unless given. */
  place?: string;
}

export interface OAuthPopupActions {
  /** Starts a sign-in; resolves once it has ended, and how. */
  start(componentId: string, options?: SignInStart): Promise<SignInOutcome>;
  /** Ends the sign-in under way, whoever started it; its polling stops at once. */
  cancel(): void;
  /** A screen is left: the sign-in it started ends, not one another screen started. */
  leave(owner: string): void;
}

export type OAuthPopup = OAuthPopupState & OAuthPopupActions;

/** What a Connect pressed while another sign-in waits says. */
function busyText(waitingFor: string | null): string {
  return waitingFor ? `The sign-in to ${waitingFor} is still waiting. Cancel it to connect another server.` : 'Another sign-in is still waiting. Cancel it to connect another server.';
}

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
  const idle = { componentId: null, serverName: null, phase: 'idle', owner: null, refused: null } as const;
  const stopped: SignInOutcome = { kind: 'stopped' };

  return (set, get) => ({
    ...idle,
    error: null,

    async start(componentId, options = {}) {
      if (get().phase !== 'idle') {
        set({ refused: { componentId, place: options.place ?? options.owner ?? '', message: busyText(get().serverName) } });
        return { kind: 'busy' };
      }
      const mine = ++attempt;
      const deps = depsOf();
      set({ componentId, serverName: options.serverName ?? null, owner: options.owner ?? null, phase: 'opening', error: null, refused: null });
      const { url, inPage } = returnAddress(deps, componentId);
      const popup = !inPage && deps.openWindow ? deps.openWindow() : null;
      try {
        const authorizeUrl = await deps.startConnection(componentId, url);
        if (mine !== attempt) {
          // Cancelled while the sign-in was being started: the window opened for it goes too.
          popup?.close();
          return stopped;
        }
        if (popup) popup.location.href = authorizeUrl;
        else await deps.openExternal(authorizeUrl);
      } catch (failure) {
        popup?.close();
        if (mine !== attempt) return stopped;
        const error = pluginErrorMessage(failure, 'The sign-in could not be started.');
        set({ ...idle, error });
        return { kind: 'failed', error };
      }
      if (mine !== attempt) return stopped;
      if (inPage) {
        set({ ...idle });
        return { kind: 'returns-here' };
      }
      set({ phase: 'waiting' });
      return new Promise<SignInOutcome>((resolve) => {
        let timer: ReturnType<typeof setTimeout> | undefined;
        let polling = false;
        // This sign-in's own end: a poll under way when it was cancelled lands after it, maybe
        // during the next sign-in, and must neither poll again nor end that one.
        let done = false;
        const started = Date.now();
        const finish = (outcome: SignInOutcome) => {
          if (done) return;
          done = true;
          if (timer !== undefined) clearTimeout(timer);
          timer = undefined;
          if (stopPolling === stop) stopPolling = undefined;
          if (mine === attempt) set({ ...idle, error: outcome.kind === 'failed' ? outcome.error : null });
          resolve(outcome);
        };
        const stop = () => finish(stopped);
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
              finish({ kind: 'signed-in', installed });
              return;
            }
          } catch {
            // A failed poll is tried again on the next tick.
          } finally {
            polling = false;
          }
          if (done) return;
          if (Date.now() - started >= SIGN_IN_LIMIT_MS) finish({ kind: 'failed', error: 'The sign-in was not finished. Try again.' });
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
      set({ ...idle, error: null });
    },

    leave(owner) {
      if (get().phase !== 'idle' && get().owner === owner) get().cancel();
    },
  });
}
