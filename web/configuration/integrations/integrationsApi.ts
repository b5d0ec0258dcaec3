import type { AxiosInstance } from 'axios';
import { apiClient, apiRoutes, listRows } from '../../shell';
import { errorText } from '../shared/apiError';
import { normaliseConnections, type Connection } from '../shared/connections';
import type { GitProviderId, OAuthProviderId } from '../shared/gitProviders';

type Routes = Pick<typeof apiRoutes, 'connections' | 'connection' | 'githubConnect' | 'gitlabConnect' | 'giteaConnect' | 'installs'>;

/** An organisation bot or app. */
export interface Install {
  id: string;
  provider: GitProviderId;
  account: string;
  externalId: string;
  createdAt: string;
}

/** The text of a failed call on this screen: the body's "message", then "error.message", else `fallback`. */
export const apiErrorMessage = (error: unknown, fallback: string): string => errorText(error, fallback, ['message', 'error.message']);

const str = (value: unknown) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

function normaliseInstall(row: unknown): Install | null {
  if (typeof row !== 'object' || row === null) return null;
  const raw = row as Record<string, unknown>;
  const provider = str(raw.provider).toLowerCase();
  if (provider !== 'github' && provider !== 'gitlab' && provider !== 'gitea') return null;
  const id = str(raw.id);
  if (id === '') return null;
  return { id, provider, account: str(raw.account), externalId: str(raw.externalId), createdAt: str(raw.createdAt) };
}

/** The service accepted the start of an authorisation but gave no address to open. */
export class MissingAuthorizeUrl extends Error {
  override name = 'MissingAuthorizeUrl';
}

const accountOf = (data: unknown) => (typeof data === 'object' && data !== null ? str((data as { account?: unknown }).account) : '');

export function createIntegrationsApi(client: () => AxiosInstance = () => apiClient, routes: Routes = apiRoutes) {
  const connect = (provider: OAuthProviderId) => (provider === 'github' ? routes.githubConnect : routes.gitlabConnect);
  const complete = (provider: OAuthProviderId) => `${routes.connections}/${provider}/complete`;
  return {
    async listConnections(signal?: AbortSignal): Promise<Connection[]> {
      const { data } = await client().get<unknown>(routes.connections, signal ? { signal } : {});
      return normaliseConnections(data);
    },
    /** Starts an authorisation; resolves with the address to open in the browser. */
    async startConnection(provider: OAuthProviderId, returnUrl: string, label: string): Promise<string> {
      const { data } = await client().post<{ authorizeUrl?: unknown }>(connect(provider), { returnUrl });
      const url = data.authorizeUrl;
      if (typeof url !== 'string' || url === '') throw new MissingAuthorizeUrl(`Could not start ${label} authorization.`);
      return url;
    },
    async completeConnection(provider: OAuthProviderId, code: string, state: string): Promise<void> {
      await client().post(complete(provider), { code, state });
    },
    async connectGitea(host: string, token: string): Promise<void> {
      await client().post(routes.giteaConnect, { host, token });
    },
    async disconnect(id: string): Promise<void> {
      await client().delete(routes.connection(id));
    },
    async listInstalls(signal?: AbortSignal): Promise<Install[]> {
      const { data } = await client().get<unknown>(routes.installs, signal ? { signal } : {});
      return listRows(data).map(normaliseInstall).filter((row): row is Install => row !== null);
    },
    async startGithubInstall(): Promise<string> {
      const { data } = await client().get<{ installUrl?: unknown }>(`${routes.installs}/github/start`);
      if (typeof data.installUrl !== 'string' || data.installUrl === '') throw new Error('The GitHub install could not be started.');
      return data.installUrl;
    },
    /** Resolves with the account the app was installed on. */
    async finishGithubInstall(installationId: string, code: string): Promise<string> {
      const { data } = await client().post<unknown>(`${routes.installs}/github`, { installationId, code });
      return accountOf(data);
    },
    /** Resolves with the bot's account. */
    async addBot(provider: 'gitlab' | 'gitea', host: string, space: string, token: string): Promise<string> {
      const body = provider === 'gitlab' ? { host, group: space, token } : { host, org: space, token };
      const { data } = await client().post<unknown>(`${routes.installs}/${provider}`, body);
      return accountOf(data);
    },
    async removeInstall(id: string): Promise<void> {
      await client().delete(`${routes.installs}/${encodeURIComponent(id)}`);
    },
  };
}

export type IntegrationsApi = ReturnType<typeof createIntegrationsApi>;

export const integrationsApi: IntegrationsApi = createIntegrationsApi();
