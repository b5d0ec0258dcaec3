// What the composer reads that no other module serves: the models list (with
// members in camelCase and in snake_case, as the service sends them) and the
// agent files of repositories. Repositories, branches, connections and
// environments are the configuration modules'.
//
// Test controls: POST /_test/composer {models?, agents?: {"owner/name": [...]}}
// replaces the models or a repository's agents; DELETE /_test/composer
// restores the seeds. Fault targets: "models", "repoAgents".

import { sendJson } from '../http-util.mjs';
import { apiSegments, controlBody, fail, intOf, methodNotAllowed, notFound, numberedPage, serve, SERVER_BASE, storeOf } from './configuration-util.mjs';
import { integrationsStore } from './integrations.mjs';

export const faultTargets = ['models', 'repoAgents'];

const PUBLIC_HOSTS = { github: 'github.com', gitlab: 'gitlab.com' };

function seedModels() {
  return [
    {
      id: 'vantorelle-large',
      modelName: 'vantorelle-large',
      displayName: 'Vantorelle Large',
      modelDetail: 'Deep reasoning for large changes',
      isDefault: true,
      isPremium: true,
      maxTokens: 32000,
      maxPromptTokens: 180000,
      contextLength: 200000,
      thinking: true,
      adaptiveThinking: true,
      reasoningEffort: 'medium',
      supportedEfforts: ['low', 'medium', 'high'],
      supportedEndpoints: ['/chat/completions'],
      vision: true,
      supportCaching: true,
    },
    {
      // The service's older rows spell their members in snake_case.
      id: 'vantorelle-swift',
      model_name: 'vantorelle-swift',
      display_name: 'Vantorelle Swift',
      model_detail: 'Fast answers and small edits',
      is_premium: true,
      max_tokens: 16000,
      context_length: 128000,
      is_adaptive_thinking_claude: true,
      reasoning_effort: 'high',
      supported_efforts: ['High', 'high', 'max'],
      is_support_images: true,
      support_caching: false,
    },
    {
      id: 'dev-model',
      modelName: 'dev-model',
      displayName: 'Dev model',
      modelDetail: "The dev service's scripted gateway",
      isPremium: false,
      maxTokens: 8000,
      contextLength: 64000,
      vision: false,
    },
    {
      id: 'team-key-mini',
      modelName: 'team-key-mini',
      displayName: 'Team key · mini',
      modelDetail: 'Your organisation’s own key',
      isPremium: false,
      isSupportImages: false,
    },
  ];
}

const agentFile = (path, description = null) => {
  const base = path.split('/').pop().replace(/\.[^.]+$/, '').replace(/\.agent$/, '');
  return { path, name: base === 'AGENTS' ? 'AGENTS' : base, description, folder: path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '' };
};

function seedAgents() {
  return {
    'acme/web': [
      agentFile('.vantorelle/agents/reviewer.agent.md', 'Reviews pull requests against the web style guide'),
      agentFile('.vantorelle/agents/release-notes.md', 'Writes release notes from merged pull requests'),
      agentFile('.vantorelle/agents/accessibility.md', 'Checks pages for accessibility problems'),
    ],
    'acme/api': [
      agentFile('.vantorelle/agents/reviewer.md', 'Reviews API changes for compatibility'),
      agentFile('.vantorelle/agents/db-migrator.md', 'Plans and writes database migrations'),
    ],
    // Enough for several pages.
    'acme/mobile': Array.from({ length: 60 }, (_, i) => agentFile(`.vantorelle/agents/helper-${String(i + 1).padStart(2, '0')}.md`, `Helper number ${i + 1}`)),
  };
}

function createStore() {
  return { models: seedModels(), agents: seedAgents() };
}

const stores = new WeakMap();
const storeFor = (ctx) => storeOf(stores, ctx, createStore);

/** The repository the query names, through an active connection of its provider and host. */
function repositoryOf(ctx, params) {
  const integrations = integrationsStore(ctx);
  const provider = (params.get('provider') ?? '').toLowerCase();
  if (!provider) fail(400, 'invalid_request', 'provider is required');
  const host = (params.get('host') ?? PUBLIC_HOSTS[provider] ?? '').toLowerCase();
  const connected = integrations.connections.some((c) => c.status === 'active' && c.providerId === provider && (c.host ?? PUBLIC_HOSTS[provider] ?? '').replace(/^https?:\/\//, '').toLowerCase() === host);
  if (!connected) fail(404, 'not_connected', 'This git connection is no longer available');
  const name = (params.get('repo') ?? '').toLowerCase();
  const repo = integrations.repos.find((r) => r.provider === provider && r.host === host && `${r.owner}/${r.name}`.toLowerCase() === name);
  if (!repo) notFound('Repository');
  return repo;
}

function repositoryAgents(ctx, req, res, url) {
  if (req.method !== 'GET') methodNotAllowed(req);
  const params = url.searchParams;
  const repo = repositoryOf(ctx, params);
  intOf(params, 'page', 1, 1, 100000);
  const full = `${repo.owner}/${repo.name}`;
  const ref = params.get('ref');
  if (ref && !repo.branches.includes(ref)) notFound('Branch');
  const q = (params.get('q') ?? '').trim().toLowerCase();
  const files = (storeFor(ctx).agents[full] ?? []).filter((a) => !q || a.name.toLowerCase().includes(q) || a.path.toLowerCase().includes(q));
  return sendJson(res, 200, { items: numberedPage(files, params).map((a) => ({ repo: full, ...a })) });
}

export async function handle(ctx, req, res, path, url) {
  if (path === `${SERVER_BASE}/provider-keys/models`) {
    await serve(ctx, 'models', req, res, () => {
      if (req.method !== 'GET') methodNotAllowed(req);
      return sendJson(res, 200, { models: storeFor(ctx).models });
    });
    return true;
  }
  const rest = apiSegments(path);
  if (rest && rest[0] === 'repos' && rest[1] === 'agents' && rest.length === 2) {
    await serve(ctx, 'repoAgents', req, res, () => repositoryAgents(ctx, req, res, url));
    return true;
  }
  if (path === '/_test/composer') {
    if (req.method === 'POST') {
      const body = await controlBody(req);
      const store = storeFor(ctx);
      if (Array.isArray(body.models)) store.models = body.models;
      if (body.agents && typeof body.agents === 'object') Object.assign(store.agents, body.agents);
      sendJson(res, 200, { models: store.models.length, agents: Object.keys(store.agents) });
      return true;
    }
    if (req.method === 'DELETE') {
      stores.delete(ctx.state);
      sendJson(res, 200, {});
      return true;
    }
  }
  return false;
}
