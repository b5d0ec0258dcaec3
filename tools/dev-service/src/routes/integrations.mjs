// Git-host connections, organisation installs, repositories and branches,
// and a fake git-host authorisation page.
//
// Connecting GitHub or GitLab: POST .../connect {returnUrl} answers an
// authorizeUrl on this service (/dev-git/authorize); following it with plain
// GETs is answered with a 303 to returnUrl?status=authorized&provider=…&code=…
// &state=… (the desktop's loopback return listener), and POST .../complete
// {code, state} turns it into an active connection, once.

import { randomBytes, randomUUID } from 'node:crypto';
import { readBody, sendJson } from '../http-util.mjs';
import {
  apiSegments, badInput, controlBody, fail, htmlPage, isoAgo, jsonBody, methodNotAllowed, noContent, notFound, numberedPage, nowIso, serve, storeOf,
} from './configuration-util.mjs';

export const faultTargets = ['connections', 'installs', 'repos'];

const PUBLIC_HOSTS = { github: 'github.com', gitlab: 'gitlab.com' };

function seedRepos() {
  const repos = [];
  const add = (provider, host, owner, name, defaultBranch = 'main', branches = ['main', 'develop']) => {
    repos.push({ provider, host, owner, name, defaultBranch, branches, cloneUrl: `https://${host}/${owner}/${name}.git` });
  };
  add('github', 'github.com', 'acme', 'web', 'main', ['main', 'develop', 'release/1.4', ...Array.from({ length: 60 }, (_, i) => `feature/topic-${String(i + 1).padStart(2, '0')}`)]);
  add('github', 'github.com', 'acme', 'api');
  add('github', 'github.com', 'acme', 'docs', 'trunk', ['trunk']);
  add('github', 'github.com', 'acme', 'mobile');
  add('github', 'github.com', 'other', 'web');
  for (let i = 1; i <= 55; i++) add('github', 'github.com', 'acme', `service-${String(i).padStart(2, '0')}`);
  add('gitlab', 'gitlab.com', 'acme/platform', 'gateway');
  add('gitlab', 'gitlab.com', 'acme', 'infra');
  add('gitea', 'gitea.acme.dev', 'team', 'app');
  return repos;
}

function createStore() {
  return {
    connections: [
      { id: 'conn-github', providerId: 'github', status: 'active', host: 'github.com', login: 'dev-user', createdAt: isoAgo(86_400_000 * 20) },
    ],
    installs: [
      { id: 'inst-github', provider: 'github', account: 'acme', externalId: '4242', createdAt: isoAgo(86_400_000 * 3) },
    ],
    pending: new Map(),
    repos: seedRepos(),
    // What the fake authorisation page answers next: "allow" or "deny".
    nextAnswer: 'allow',
  };
}

const stores = new WeakMap();
export const integrationsStore = (ctx) => storeOf(stores, ctx, createStore);

const publicConnection = ({ id, providerId, status, host, login }) => ({ id, providerId, status, ...(host ? { host } : {}), ...(login ? { login } : {}) });

function connectionOfQuery(store, params) {
  const provider = (params.get('provider') ?? '').toLowerCase();
  if (!provider) fail(400, 'invalid_request', 'provider is required');
  const host = (params.get('host') ?? PUBLIC_HOSTS[provider] ?? '').toLowerCase().replace(/^https?:\/\//, '').replace(/\/+$/, '');
  const connection = store.connections.find((c) => c.status === 'active' && c.providerId === provider && (c.host ?? PUBLIC_HOSTS[provider]).replace(/^https?:\/\//, '').toLowerCase() === host);
  if (!connection) fail(404, 'not_connected', 'This git connection is no longer available');
  return { provider, host };
}

function checkReturnUrl(value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    return badInput('returnUrl', 'returnUrl must be an absolute URL');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:' && url.protocol !== 'vantorelle:') badInput('returnUrl', 'returnUrl must be http(s)');
  return url;
}

async function connections(ctx, req, res, rest, store) {
  const [first, action] = rest;
  if (first === undefined) {
    if (req.method !== 'GET') methodNotAllowed(req);
    return sendJson(res, 200, { result: store.connections.filter((c) => c.status !== 'removed').map(publicConnection) });
  }
  if ((first === 'github' || first === 'gitlab') && action === 'connect' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    const body = await jsonBody(req);
    if (typeof body.returnUrl !== 'string') badInput('returnUrl', 'returnUrl is required');
    checkReturnUrl(body.returnUrl);
    const state = randomBytes(12).toString('base64url');
    store.pending.set(state, { provider: first, returnUrl: body.returnUrl, code: randomBytes(12).toString('base64url'), used: false, at: Date.now() });
    const authorizeUrl = `${ctx.info.serverUrl}dev-git/authorize?provider=${first}&state=${encodeURIComponent(state)}`;
    return sendJson(res, 200, { authorizeUrl });
  }
  if ((first === 'github' || first === 'gitlab') && action === 'complete' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    const body = await jsonBody(req);
    const pending = typeof body.state === 'string' ? store.pending.get(body.state) : undefined;
    if (!pending || pending.provider !== first || pending.code !== body.code || pending.used) {
      fail(400, 'invalid_grant', 'The authorization has expired or was already used.');
    }
    pending.used = true;
    for (const c of store.connections) if (c.providerId === first && c.status === 'active') c.status = 'replaced';
    const connection = { id: `conn-${randomUUID().slice(0, 8)}`, providerId: first, status: 'active', host: PUBLIC_HOSTS[first], login: 'dev-user', createdAt: nowIso() };
    store.connections.push(connection);
    return sendJson(res, 200, { connection: publicConnection(connection) });
  }
  if (first === 'gitea' && action === 'connect' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    const body = await jsonBody(req);
    let url;
    try {
      url = new URL(String(body.host ?? ''));
    } catch {
      badInput('host', 'Enter the HTTPS address of the Gitea server.');
    }
    if (url.protocol !== 'https:') badInput('host', 'The Gitea server must use HTTPS.');
    if (typeof body.token !== 'string' || body.token.trim() === '') badInput('token', 'A personal access token is required.');
    if (body.token.trim() === 'bad') fail(400, 'invalid_token', 'The Gitea server refused this token.', { field: 'token' });
    for (const c of store.connections) if (c.providerId === 'gitea' && c.status === 'active') c.status = 'replaced';
    const connection = { id: `conn-${randomUUID().slice(0, 8)}`, providerId: 'gitea', status: 'active', host: `${url.origin}${url.pathname}`.replace(/\/+$/, ''), login: 'gitea-user', createdAt: nowIso() };
    store.connections.push(connection);
    return sendJson(res, 200, { connection: publicConnection(connection) });
  }
  if (rest.length === 1) {
    if (req.method !== 'DELETE') methodNotAllowed(req);
    const connection = store.connections.find((c) => c.id === first && c.status !== 'removed');
    if (!connection) notFound('Connection');
    connection.status = 'removed';
    return noContent(res);
  }
  return notFound('Route');
}

async function installs(ctx, req, res, rest, store) {
  const [first, action] = rest;
  if (first === undefined) {
    if (req.method !== 'GET') methodNotAllowed(req);
    return sendJson(res, 200, { items: store.installs });
  }
  if (first === 'github' && action === 'start' && rest.length === 2) {
    if (req.method !== 'GET') methodNotAllowed(req);
    return sendJson(res, 200, { installUrl: `${ctx.info.serverUrl}dev-git/install` });
  }
  if (rest.length === 1 && ['github', 'gitlab', 'gitea'].includes(first) && req.method === 'POST') {
    const body = await jsonBody(req);
    let install;
    if (first === 'github') {
      if (typeof body.installationId !== 'string' || body.installationId === '' || typeof body.code !== 'string' || body.code === '') {
        badInput('installationId', 'installationId and code are required');
      }
      install = { id: `inst-${randomUUID().slice(0, 8)}`, provider: 'github', account: 'acme-labs', externalId: body.installationId, createdAt: nowIso() };
    } else {
      const space = first === 'gitlab' ? body.group : body.org;
      for (const [field, value] of [['host', body.host], [first === 'gitlab' ? 'group' : 'org', space], ['token', body.token]]) {
        if (typeof value !== 'string' || value.trim() === '') badInput(field, `${field} is required`);
      }
      if (body.token === 'bad') fail(400, 'invalid_token', 'The token was refused: it needs the api scope.', { field: 'token' });
      install = { id: `inst-${randomUUID().slice(0, 8)}`, provider: first, account: space.split('/').pop(), externalId: `${body.host}/${space}`, createdAt: nowIso() };
    }
    store.installs.push(install);
    return sendJson(res, 201, install);
  }
  if (rest.length === 1 && req.method === 'DELETE') {
    const at = store.installs.findIndex((i) => i.id === first);
    if (at < 0) notFound('Install');
    store.installs.splice(at, 1);
    return noContent(res);
  }
  return notFound('Route');
}

const repoEntry = (repo) => ({
  id: repo.cloneUrl,
  name: repo.name,
  owner: repo.owner,
  fullName: `${repo.owner}/${repo.name}`,
  cloneUrl: repo.cloneUrl,
  defaultBranch: repo.defaultBranch,
});

async function repos(ctx, req, res, rest, url, store) {
  if (req.method !== 'GET') methodNotAllowed(req);
  const params = url.searchParams;
  const { provider, host } = connectionOfQuery(store, params);
  const ofConnection = store.repos.filter((r) => r.provider === provider && r.host === host);
  const q = (params.get('q') ?? '').trim().toLowerCase();
  if (rest.length === 0) {
    const found = ofConnection.filter((r) => !q || `${r.owner}/${r.name}`.toLowerCase().includes(q));
    return sendJson(res, 200, { items: numberedPage(found, params).map(repoEntry) });
  }
  if (rest[0] === 'branches' && rest.length === 1) {
    const repo = ofConnection.find((r) => `${r.owner}/${r.name}`.toLowerCase() === (params.get('repo') ?? '').toLowerCase());
    if (!repo) notFound('Repository');
    const found = repo.branches.filter((b) => !q || b.toLowerCase().includes(q));
    return sendJson(res, 200, { items: numberedPage(found, params).map((name) => ({ name, default: name === repo.defaultBranch })) });
  }
  return notFound('Route');
}

/** The fake git host's pages: the authorisation and the app install. */
async function gitHostPage(ctx, req, res, path, url) {
  await readBody(req, 0).catch(() => {});
  const store = integrationsStore(ctx);
  if (path === '/dev-git/install') {
    htmlPage(res, 200, 'GitHub app installed', 'The Vantorelle app is installed on acme-labs (installation 9001). Return to Vantorelle.');
    return;
  }
  const state = url.searchParams.get('state') ?? '';
  const pending = store.pending.get(state);
  if (!pending) {
    htmlPage(res, 400, 'Authorization failed', 'This authorization link has expired.');
    return;
  }
  const target = new URL(pending.returnUrl);
  target.searchParams.set('provider', pending.provider);
  if (store.nextAnswer === 'deny') {
    store.nextAnswer = 'allow';
    target.searchParams.set('status', 'error');
    target.searchParams.set('error', 'The authorization was declined.');
  } else {
    target.searchParams.set('status', 'authorized');
    target.searchParams.set('code', pending.code);
    target.searchParams.set('state', state);
  }
  res.writeHead(303, { location: target.toString(), 'cache-control': 'no-store', 'content-length': '0' });
  res.end();
}

export async function handle(ctx, req, res, path, url) {
  if (path === '/dev-git/authorize' || path === '/dev-git/install') {
    await gitHostPage(ctx, req, res, path, url);
    return true;
  }
  const rest = apiSegments(path);
  if (!rest) return false;
  const store = integrationsStore(ctx);
  if (rest[0] === 'oauth' && rest[1] === 'connections') {
    await serve(ctx, 'connections', req, res, () => connections(ctx, req, res, rest.slice(2), store));
    return true;
  }
  if (rest[0] === 'integrations' && rest[1] === 'installs') {
    await serve(ctx, 'installs', req, res, () => installs(ctx, req, res, rest.slice(2), store));
    return true;
  }
  if (rest[0] === 'repos' && rest[1] !== 'agents') {
    await serve(ctx, 'repos', req, res, () => repos(ctx, req, res, rest.slice(1), url, store));
    return true;
  }
  return false;
}

/** POST /_test/integrations {nextAuthorization: "deny"}; DELETE resets the connections and installs. */
export async function handleTest(ctx, req, res, sub) {
  if (sub !== '/integrations') return false;
  if (req.method === 'POST') {
    const body = await controlBody(req);
    const store = integrationsStore(ctx);
    if (body.nextAuthorization === 'deny' || body.nextAuthorization === 'allow') store.nextAnswer = body.nextAuthorization;
    if (Array.isArray(body.connections)) store.connections = body.connections;
    sendJson(res, 200, { nextAuthorization: store.nextAnswer, connections: store.connections.map(publicConnection) });
    return true;
  }
  if (req.method === 'DELETE') {
    stores.delete(ctx.state);
    sendJson(res, 200, {});
    return true;
  }
  return false;
}

