import { createStore, type StoreApi } from 'zustand';
import { isCancelled } from '../shared/apiError';
import { createNoticeSlot, type Notice } from '../shared/notice';
import { normaliseBotServer, normaliseBotSpace, normaliseGiteaServer, activeConnectionOf, type Connection } from '../shared/connections';
import { gitProvider, isOAuthProvider, type GitProviderId, type OAuthProviderId } from '../shared/gitProviders';
import { latestLoad, resourceCache, thisSession, type LatestLoad } from '../../shell';
import { integrationKeys } from './cacheKeys';
import { apiErrorMessage, MissingAuthorizeUrl, type Install, type IntegrationsApi } from './integrationsApi';
import { parseOAuthReturn, returnKey } from './oauthReturn';

/** What the screen needs of the host: the browser opener and, on the desktop, the OAuth return listener. */
export interface IntegrationsHost {
  openExternal(url: string): Promise<unknown>;
  oauthReturnUrl?: () => Promise<string>;
  onOAuthReturn?: (callback: (query: string) => void) => () => void;
  /** The page's own origin and path, the return address outside the desktop. */
  pageReturnUrl(): string;
}

export type BotProvider = 'gitlab' | 'gitea';

export const BOT_FORMS = {
  gitea: {
    title: 'Add a Gitea bot',
    description:
      'A Gitea user for Vantorelle, an owner of the organization. Its token comments on pull requests; the organization\u2019s webhook sends its events.',
    serverPlaceholder: 'gitea.example.com',
    spaceLabel: 'Organization',
    spacePlaceholder: 'acme',
    tokenLabel: 'The bot\u2019s access token',
    initialServer: '',
  },
  gitlab: {
    title: 'Add a GitLab bot',
    description:
      'A GitLab account for Vantorelle (a group access token works), with the api scope. An Owner of the group gets one webhook for it; a Maintainer of its projects gets one per project, when an automation listens to it.',
    serverPlaceholder: 'gitlab.com',
    spaceLabel: 'Group',
    spacePlaceholder: 'acme or acme/platform',
    tokenLabel: 'The bot\u2019s access token (api)',
    initialServer: 'gitlab.com',
  },
} as const;

/** The longest the page waits for a browser return: the host's listener gives up then too. */
export const RETURN_WAIT_MS = 600_000;

export interface IntegrationsState {
  connections: Connection[];
  loading: boolean;
  loadError: string | null;
  /** The provider whose connect dialog is open. */
  connectDialog: GitProviderId | null;
  disconnectDialog: GitProviderId | null;
  /** The one connection action in flight. */
  busy: { provider: GitProviderId; action: 'connect' | 'disconnect' } | null;
  dialogError: string | null;
  giteaErrors: { server?: string; token?: string };
  notice: Notice | null;

  installs: Install[];
  installsLoading: boolean;
  installsError: string | null;
  botDialog: BotProvider | null;
  botBusy: boolean;
  botError: string | null;
  removeDialog: Install | null;
  removeBusy: boolean;
  removeError: string | null;
}

export interface IntegrationsActions {
  load(): void;
  loadInstalls(): void;
  openConnect(provider: GitProviderId): void;
  closeConnect(): void;
  continueConnect(): Promise<void>;
  /** A return the browser brought back to this page's own address; true when the address should be replaced. */
  handleAddressReturn(search: string): boolean;
  connectGitea(server: string, token: string): Promise<void>;
  clearGiteaError(field: 'server' | 'token'): void;
  openDisconnect(provider: GitProviderId): void;
  closeDisconnect(): void;
  confirmDisconnect(): Promise<void>;
  dismissNotice(): void;
  startGithubInstall(): Promise<void>;
  /** The GitHub install return; true when it was taken (and the address should become the screen's own). */
  handleGithubInstalled(search: string): boolean;
  openBot(provider: BotProvider): void;
  closeBot(): void;
  addBot(server: string, space: string, token: string): Promise<void>;
  openRemove(install: Install): void;
  closeRemove(): void;
  confirmRemove(): Promise<void>;
  /** The screen is shown (again): state changes and notices are published. */
  start(): void;
  /** The screen is left: ends the listener subscription, the loads in flight and the notice timer. */
  stop(): void;
}

export type IntegrationsStore = StoreApi<IntegrationsState & IntegrationsActions>;

/** One of the screen's two listings (the connections, the organisation's apps) and the state it fills. */
interface Listing<T> {
  key: string;
  loads: LatestLoad;
  /** The signal of the latest load, aborted by the next one and when the screen is left. */
  controller?: AbortController;
  fetch(signal: AbortSignal): Promise<T>;
  shown(value: T): Partial<IntegrationsState>;
  failed(message: string | null): Partial<IntegrationsState>;
  marked(loading: boolean): Partial<IntegrationsState>;
  failure: string;
}

const label = (provider: GitProviderId) => gitProvider(provider).label;

export function createIntegrationsStore(api: IntegrationsApi, host: IntegrationsHost): IntegrationsStore {
  let subscription: (() => void) | undefined;
  let waitTimer: ReturnType<typeof setTimeout> | undefined;
  const completed = new Set<string>();
  const postedInstalls = new Set<string>();
  let disposed = false;

  return createStore<IntegrationsState & IntegrationsActions>()((set, get) => {
    const notices = createNoticeSlot((notice) => {
      if (!disposed) set({ notice });
    });
    const notify = (tone: Notice['tone'], message: string) => notices.show({ tone, message });

    const endSubscription = () => {
      subscription?.();
      subscription = undefined;
      if (waitTimer !== undefined) clearTimeout(waitTimer);
      waitTimer = undefined;
    };

    async function complete(provider: OAuthProviderId, code: string, state: string) {
      const key = returnKey({ kind: 'authorized', provider, code, state });
      if (completed.has(key)) return;
      completed.add(key);
      set({ busy: { provider, action: 'connect' } });
      try {
        await api.completeConnection(provider, code, state);
        notify('success', `${label(provider)} connected successfully.`);
        get().load();
      } catch (error) {
        notify('error', apiErrorMessage(error, `${label(provider)} could not be connected.`));
      } finally {
        set({ busy: null });
      }
    }

    function onReturn(provider: OAuthProviderId, query: string) {
      endSubscription();
      const ret = parseOAuthReturn(query);
      if (ret.kind === 'authorized') {
        set({ connectDialog: null, dialogError: null });
        void complete(ret.provider, ret.code, ret.state);
        return;
      }
      set({ busy: null, connectDialog: null });
      notify('error', ret.error ?? `${label(provider)} could not be connected.`);
    }

    // What the screen showed last is shown at once while it loads again.
    const connectionsListing: Listing<Connection[]> = {
      key: integrationKeys.key('connections'),
      loads: latestLoad(),
      fetch: (signal) => api.listConnections(signal),
      shown: (value) => ({ connections: value }),
      failed: (message) => ({ loadError: message }),
      marked: (loading) => ({ loading }),
      failure: 'Check your connection, then try again.',
    };
    const installsListing: Listing<Install[]> = {
      key: integrationKeys.key('installs'),
      loads: latestLoad(),
      fetch: (signal) => api.listInstalls(signal),
      shown: (value) => ({ installs: value }),
      failed: (message) => ({ installsError: message }),
      marked: (loading) => ({ installsLoading: loading }),
      failure: 'Organization apps could not be loaded.',
    };
    const keptConnections = resourceCache.get<Connection[]>(connectionsListing.key);
    const keptInstalls = resourceCache.get<Install[]>(installsListing.key);

    // A newer load of a listing aborts the one before and takes its loading mark over; the latest
    // lowers the mark however it ends. One asked for in a session that has ended since is the old
    // account's: kept and shown nowhere, though its mark is lowered all the same.
    function loadListing<T>(listing: Listing<T>) {
      listing.controller?.abort();
      const controller = new AbortController();
      listing.controller = controller;
      const kept = resourceCache.get<T>(listing.key);
      set({ ...listing.failed(null), ...(kept === undefined ? listing.marked(true) : { ...listing.shown(kept), ...listing.marked(false) }) });
      const inSession = thisSession();
      const outlived = () => controller.signal.aborted || !inSession();
      void listing.loads.run(() => listing.fetch(controller.signal), {
        apply: (value) => {
          if (outlived()) return;
          resourceCache.set(listing.key, value);
          set(listing.shown(value));
        },
        fail: (error) => {
          if (outlived() || isCancelled(error)) return;
          set(listing.failed(apiErrorMessage(error, listing.failure)));
        },
        settle: (latest) => {
          if (latest) set(listing.marked(false));
        },
      });
    }

    return {
      connections: keptConnections ?? [],
      loading: keptConnections === undefined,
      loadError: null,
      connectDialog: null,
      disconnectDialog: null,
      busy: null,
      dialogError: null,
      giteaErrors: {},
      notice: null,
      installs: keptInstalls ?? [],
      installsLoading: keptInstalls === undefined,
      installsError: null,
      botDialog: null,
      botBusy: false,
      botError: null,
      removeDialog: null,
      removeBusy: false,
      removeError: null,

      load: () => loadListing(connectionsListing),

      loadInstalls: () => loadListing(installsListing),

      openConnect(provider) {
        if (get().busy) return;
        set({ connectDialog: provider, dialogError: null, giteaErrors: {} });
      },

      closeConnect() {
        const { busy, connectDialog } = get();
        // Closing the dialog while the browser is out abandons that attempt.
        if (busy?.action === 'connect' && busy.provider === connectDialog && subscription) {
          endSubscription();
          set({ busy: null });
        }
        if (busy?.action === 'connect' && busy.provider === 'gitea') return;
        set({ connectDialog: null, dialogError: null, giteaErrors: {} });
      },

      async continueConnect() {
        const provider = get().connectDialog;
        if (!provider || !isOAuthProvider(provider) || get().busy) return;
        set({ busy: { provider, action: 'connect' }, dialogError: null });
        try {
          let returnUrl: string;
          if (host.oauthReturnUrl && host.onOAuthReturn) {
            returnUrl = await host.oauthReturnUrl();
            endSubscription();
            if (disposed) return;
            subscription = host.onOAuthReturn((query) => onReturn(provider, query));
            waitTimer = setTimeout(() => {
              endSubscription();
              set({ busy: null });
              notify('error', `${label(provider)} could not be connected.`);
            }, RETURN_WAIT_MS);
          } else {
            returnUrl = host.pageReturnUrl();
          }
          const authorizeUrl = await api.startConnection(provider, returnUrl, label(provider));
          await host.openExternal(authorizeUrl);
        } catch (error) {
          endSubscription();
          set({ busy: null, connectDialog: null });
          notify('error', error instanceof MissingAuthorizeUrl ? error.message : apiErrorMessage(error, 'Authorization could not be started.'));
        }
      },

      handleAddressReturn(search) {
        const params = new URLSearchParams(search);
        const ret = parseOAuthReturn(search);
        if (ret.kind === 'authorized') {
          void complete(ret.provider, ret.code, ret.state);
          return true;
        }
        if (!params.has('status') || !ret.provider) return false;
        if (ret.status === 'success') notify('success', `${label(ret.provider)} connected successfully.`);
        else notify('error', `${label(ret.provider)} could not be connected.`);
        return true;
      },

      async connectGitea(server, token) {
        if (get().busy) return;
        const checked = normaliseGiteaServer(server);
        const errors: IntegrationsState['giteaErrors'] = {};
        if (!checked.ok) errors.server = 'Enter a valid HTTPS Gitea server URL.';
        if (token.trim() === '') errors.token = 'Enter a personal access token.';
        if (!checked.ok || errors.token) {
          set({ giteaErrors: errors });
          return;
        }
        set({ busy: { provider: 'gitea', action: 'connect' }, dialogError: null, giteaErrors: {} });
        try {
          await api.connectGitea(checked.host, token);
          set({ connectDialog: null });
          notify('success', 'Gitea connected successfully.');
          get().load();
        } catch (error) {
          set({ dialogError: apiErrorMessage(error, 'Gitea could not be connected. Check the server URL and access token, then try again.') });
        } finally {
          set({ busy: null });
        }
      },

      clearGiteaError(field) {
        const { server, token } = get().giteaErrors;
        if (field === 'server' && server !== undefined) set({ giteaErrors: token === undefined ? {} : { token } });
        if (field === 'token' && token !== undefined) set({ giteaErrors: server === undefined ? {} : { server } });
      },

      openDisconnect(provider) {
        if (get().busy) return;
        set({ disconnectDialog: provider, dialogError: null });
      },

      closeDisconnect() {
        if (get().busy?.action === 'disconnect') return;
        set({ disconnectDialog: null, dialogError: null });
      },

      async confirmDisconnect() {
        const provider = get().disconnectDialog;
        if (!provider || get().busy) return;
        const connection = activeConnectionOf(get().connections, provider);
        if (!connection) {
          set({ dialogError: 'The active connection could not be found. Refresh and try again.' });
          return;
        }
        set({ busy: { provider, action: 'disconnect' }, dialogError: null });
        try {
          await api.disconnect(connection.id);
          set({ disconnectDialog: null, busy: null });
          notify('success', `${label(provider)} disconnected successfully.`);
          get().load();
        } catch (error) {
          set({ busy: null, dialogError: apiErrorMessage(error, `${label(provider)} could not be disconnected.`) });
        }
      },

      dismissNotice: () => notices.dismiss(),

      async startGithubInstall() {
        try {
          const url = await api.startGithubInstall();
          await host.openExternal(url);
        } catch (error) {
          notify('error', apiErrorMessage(error, 'The GitHub install could not be started.'));
        }
      },

      handleGithubInstalled(search) {
        const params = new URLSearchParams(search);
        const installationId = params.get('installation_id') ?? '';
        const code = params.get('code') ?? '';
        if (installationId === '' || code === '') return false;
        const key = `${installationId}\n${code}`;
        if (postedInstalls.has(key)) return true;
        postedInstalls.add(key);
        api.finishGithubInstall(installationId, code).then(
          (account) => {
            notify('success', `GitHub app installed on ${account}.`);
            get().loadInstalls();
          },
          (error: unknown) => notify('error', apiErrorMessage(error, 'The GitHub app could not be added to your organization.')),
        );
        return true;
      },

      openBot(provider) {
        set({ botDialog: provider, botError: null });
      },

      closeBot() {
        if (get().botBusy) return;
        set({ botDialog: null, botError: null });
      },

      async addBot(server, space, token) {
        const provider = get().botDialog;
        if (!provider || get().botBusy) return;
        const host = normaliseBotServer(server);
        const place = normaliseBotSpace(space);
        const secret = token.trim();
        if (host === '' || place === '' || secret === '') return;
        set({ botBusy: true, botError: null });
        try {
          const account = await api.addBot(provider, host, place, secret);
          set({ botDialog: null, botBusy: false });
          notify('success', `${provider === 'gitlab' ? 'GitLab' : 'Gitea'} bot added for ${account}.`);
          get().loadInstalls();
        } catch (error) {
          const space = BOT_FORMS[provider].spaceLabel.toLowerCase();
          set({ botBusy: false, botError: apiErrorMessage(error, `The bot could not be added. Check the server, ${space} and token.`) });
        }
      },

      openRemove(install) {
        set({ removeDialog: install, removeError: null });
      },

      closeRemove() {
        if (get().removeBusy) return;
        set({ removeDialog: null, removeError: null });
      },

      async confirmRemove() {
        const install = get().removeDialog;
        if (!install || get().removeBusy) return;
        set({ removeBusy: true, removeError: null });
        try {
          await api.removeInstall(install.id);
          set({ removeDialog: null, removeBusy: false });
          notify('success', `${install.account} removed.`);
          get().loadInstalls();
        } catch (error) {
          set({ removeBusy: false, removeError: apiErrorMessage(error, 'It could not be removed.') });
        }
      },

      start() {
        disposed = false;
      },

      stop() {
        disposed = true;
        endSubscription();
        connectionsListing.controller?.abort();
        installsListing.controller?.abort();
        notices.dispose();
      },
    };
  });
}

/** "Add bot" is offered only once the three fields hold more than white space. */
export const botFormComplete = (server: string, space: string, token: string) =>
  normaliseBotServer(server) !== '' && normaliseBotSpace(space) !== '' && token.trim() !== '';
