/** The git hosts a user can connect, in display order. */
export type GitProviderId = 'github' | 'gitlab' | 'gitea';

export interface GitProvider {
  id: GitProviderId;
  label: string;
  description: string;
  connectDescription: string;
  /** Shown in the connect dialog; Gitea connects through a form instead. */
  capabilities: readonly string[];
  /** The public host a connection without a host of its own stands for. */
  publicHost: string | null;
}

export const gitProviders: readonly GitProvider[] = [
  {
    id: 'github',
    label: 'GitHub',
    description: 'Access GitHub repositories and collaborate on development workflows.',
    connectDescription: 'Connect GitHub to use your repositories with Vantorelle.',
    capabilities: [
      'Select repositories to use with Vantorelle.',
      'Access branches and repository metadata.',
      'Use agent-powered development workflows.',
    ],
    publicHost: 'github.com',
  },
  {
    id: 'gitlab',
    label: 'GitLab',
    description: 'Access GitLab repositories and collaborate on development workflows.',
    connectDescription: 'Connect GitLab to use your repositories with Vantorelle.',
    capabilities: [
      'Select and connect GitLab repositories.',
      'Access branches and repository metadata.',
      'Use agent-powered coding and troubleshooting workflows.',
    ],
    publicHost: 'gitlab.com',
  },
  {
    id: 'gitea',
    label: 'Gitea',
    description: 'Connect a self-hosted Gitea server and access its repositories.',
    connectDescription: 'Connect a Gitea server with a personal access token.',
    capabilities: [],
    publicHost: null,
  },
];

export const PUBLIC_GITLAB_HOST = 'gitlab.com';

export function isGitProviderId(value: unknown): value is GitProviderId {
  return value === 'github' || value === 'gitlab' || value === 'gitea';
}

export function gitProvider(id: GitProviderId): GitProvider {
  const provider = gitProviders.find((entry) => entry.id === id);
  if (!provider) throw new Error(`unknown git provider ${id}`);
  return provider;
}

/** The providers whose connection goes through an OAuth authorisation. */
export type OAuthProviderId = 'github' | 'gitlab';
export const isOAuthProvider = (value: unknown): value is OAuthProviderId => value === 'github' || value === 'gitlab';
