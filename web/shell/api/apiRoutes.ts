import { getPlatform } from '../platform';

export interface RouteBases {
  apiBaseUrl: string;
  serverUrl: string;
}

const trimSlash = (url: string) => url.replace(/\/$/, '');
const enc = encodeURIComponent;

export function createApiRoutes(bases: () => RouteBases) {
  const api = () => `${trimSlash(bases().apiBaseUrl)}/v1`;
  const server = () => `${trimSlash(bases().serverUrl)}/v1.0`;
  return {
    get authCheck() { return `${server()}/auth/check`; },
    get currentUser() { return `${server()}/users/me`; },
    get models() { return `${server()}/provider-keys/models`; },
    organizationTeams: (organizationId: string) => `${server()}/organizations/${enc(organizationId)}/teams`,
    get threads() { return `${api()}/threads`; },
    get threadStatus() { return `${api()}/threads/status`; },
    thread: (id: string) => `${api()}/threads/${enc(id)}`,
    threadIdeSession: (id: string) => `${api()}/threads/${enc(id)}/workspace/ide-session`,
    get repositories() { return `${api()}/repos`; },
    get repositoryAgents() { return `${api()}/repos/agents`; },
    get connections() { return `${api()}/oauth/connections`; },
    connection: (id: string) => `${api()}/oauth/connections/${enc(id)}`,
    get githubConnect() { return `${api()}/oauth/connections/github/connect`; },
    get gitlabConnect() { return `${api()}/oauth/connections/gitlab/connect`; },
    get giteaConnect() { return `${api()}/oauth/connections/gitea/connect`; },
    get environments() { return `${api()}/environments`; },
    environment: (id: string) => `${api()}/environments/${enc(id)}`,
    get automations() { return `${api()}/automations`; },
    automation: (id: string) => `${api()}/automations/${enc(id)}`,
    get limits() { return `${api()}/limits`; },
    get plugins() { return `${api()}/plugins`; },
    get installs() { return `${api()}/integrations/installs`; },
  };
}

export type ApiRoutes = ReturnType<typeof createApiRoutes>;

/** The routes under the running platform's API base and server URL. */
export const apiRoutes: ApiRoutes = createApiRoutes(() => getPlatform().config);
