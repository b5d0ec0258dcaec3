// The product API routes the page calls that no feature module of routes/
// has taken yet (environments and a few server routes), kept in memory per
// service instance, and the helpers the route modules share. Served under
// /vantorelle-api/v1 (API base) and /v1.0 (server base) on both listeners.
//
// Requests without a bearer token are served as the dev user, so a page
// driven by a test harness works without signing in; a token that is present
// must be one /oidc issued, else 401 {"error":"InvalidToken"}.

import { randomUUID } from 'node:crypto';
import { API_PREFIX } from './api.mjs';
import { DEV_USER } from './identity.mjs';
import { bearerToken, readBody, sendJson } from './http-util.mjs';

const API_BASE = `${API_PREFIX}/v1`;
const SERVER_BASE = '/v1.0';
const MAX_PAGE = 100;

export class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export const fail = (status, code, message) => { throw new HttpError(status, code, message); };
export const notFound = (what) => fail(404, 'not_found', `${what} not found`);

function seedEnvironments() {
  return [
    { id: 'env-node', name: 'Node 20', description: 'Node.js 20 with npm', status: 'ready', scope: 'team', owner: DEV_USER.sub, secrets: {}, build: null, lines: [] },
    { id: 'env-py', name: 'Python 3.12', description: 'Python with uv', status: 'building', scope: 'user', owner: 'someone-else', secrets: {}, build: null, lines: [] },
  ];
}

function createStore() {
  return { environments: seedEnvironments() };
}

const stores = new WeakMap();
/** The threads and environments of the service that owns `ctx.state` (shared with other route modules). */
export function storeFor(ctx) {
  let store = stores.get(ctx.state);
  if (!store) {
    store = createStore();
    stores.set(ctx.state, store);
  }
  return store;
}

export const API_BASE_PATH = API_BASE;
export const SERVER_BASE_PATH = SERVER_BASE;

const encodeCursor = (offset) => Buffer.from(`o:${offset}`).toString('base64url');
function decodeCursor(cursor) {
  const match = /^o:(\d+)$/.exec(Buffer.from(cursor, 'base64url').toString('utf8'));
  if (!match) fail(400, 'invalid_cursor', 'cursor is not valid');
  return Number(match[1]);
}

function limitOf(params, fallback = 20) {
  const raw = params.get('limit');
  if (raw === null || raw === '') return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < 1 || value > MAX_PAGE) fail(400, 'invalid_request', `limit must be an integer from 1 to ${MAX_PAGE}`);
  return value;
}

export function page(list, params, fallback) {
  const limit = limitOf(params, fallback);
  const cursor = params.get('cursor');
  const offset = cursor ? decodeCursor(cursor) : 0;
  const items = list.slice(offset, offset + limit);
  const next = offset + items.length;
  return { items, nextCursor: next < list.length ? encodeCursor(next) : null };
}

export async function jsonBody(req) {
  const body = await readBody(req, 1024 * 1024);
  if (body.length === 0) return {};
  try {
    return JSON.parse(body.bytes.toString('utf8'));
  } catch {
    return fail(400, 'invalid_json', 'the request body is not JSON');
  }
}

export const byUpdated = (a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt);
const publicEnvironment = ({ secrets, lines, owner, ...env }) => ({ ...env, secretNames: Object.keys(secrets) });

async function environments(req, res, rest, url, store) {
  const [id, sub, name] = rest;
  if (id === undefined) {
    if (req.method === 'GET') {
      const params = url.searchParams;
      const q = (params.get('q') ?? '').trim().toLowerCase();
      const list = store.environments.filter((env) =>
        (!q || env.name.toLowerCase().includes(q) || (env.description ?? '').toLowerCase().includes(q))
        && (!params.get('status') || env.status === params.get('status'))
        && (!params.get('scope') || env.scope === params.get('scope'))
        && (params.get('mine') !== 'true' || env.owner === (DEV_USER.sub)));
      const { items, nextCursor } = page(list, params, 20);
      return sendJson(res, 200, { environments: items.map(publicEnvironment), nextCursor });
    }
    if (req.method === 'POST') {
      const body = await jsonBody(req);
      if (typeof body.name !== 'string' || body.name.trim() === '') fail(400, 'invalid_request', 'name is required');
      const env = {
        id: `env-${randomUUID().slice(0, 8)}`,
        name: body.name.trim(),
        description: typeof body.description === 'string' ? body.description : '',
        status: 'draft',
        scope: typeof body.scope === 'string' ? body.scope : 'user',
        owner: DEV_USER.sub,
        secrets: {},
        build: null,
        lines: [],
      };
      store.environments.push(env);
      return sendJson(res, 201, publicEnvironment(env));
    }
    return fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
  const index = store.environments.findIndex((e) => e.id === id);
  if (index < 0) return notFound('Environment');
  const env = store.environments[index];
  if (sub === undefined) {
    if (req.method === 'GET') return sendJson(res, 200, publicEnvironment(env));
    if (req.method === 'PATCH') {
      const patch = await jsonBody(req);
      if ('name' in patch && (typeof patch.name !== 'string' || patch.name.trim() === '')) fail(400, 'invalid_request', 'name must be a non-empty text');
      if (typeof patch.name === 'string') env.name = patch.name.trim();
      if (typeof patch.description === 'string') env.description = patch.description;
      return sendJson(res, 200, publicEnvironment(env));
    }
    if (req.method === 'DELETE') {
      store.environments.splice(index, 1);
      res.writeHead(204);
      res.end();
      return undefined;
    }
    return fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
  if (sub === 'build' && rest.length === 2 && req.method === 'POST') {
    await jsonBody(req);
    env.status = 'building';
    env.build = { id: `build-${randomUUID().slice(0, 8)}`, status: 'running', startedAt: new Date().toISOString() };
    env.lines = [{ at: 1, text: 'Build started' }];
    return sendJson(res, 202, { build: env.build });
  }
  if (sub === 'build' && name === 'logs' && rest.length === 3 && req.method === 'GET') {
    const since = Number(url.searchParams.get('since') ?? 0);
    return sendJson(res, 200, { build: env.build, lines: env.lines.filter((line) => line.at > since) });
  }
  if (sub === 'secrets' && name !== undefined && rest.length === 3) {
    if (req.method === 'PUT') {
      const body = await jsonBody(req);
      if (typeof body.value !== 'string') fail(400, 'invalid_request', 'value must be a text');
      env.secrets[name] = body.value;
      return sendJson(res, 200, { name });
    }
    if (req.method === 'DELETE') {
      if (!(name in env.secrets)) return notFound('Secret');
      delete env.secrets[name];
      res.writeHead(204);
      res.end();
      return undefined;
    }
  }
  return notFound('Route');
}

async function server(req, res, rest, url, ctx, user) {
  const route = rest.join('/');
  if (route === 'auth/check' && req.method === 'GET') return sendJson(res, 200, { authenticated: true, user });
  if (route === 'provider-keys/models' && req.method === 'GET') {
    return sendJson(res, 200, { models: [{ id: 'dev-model', name: 'Dev model', provider: 'dev' }] });
  }
  if (rest[0] === 'organizations' && rest[2] === 'teams' && rest.length === 3 && req.method === 'GET') {
    const teams = [{ id: 'team-core', name: 'Core' }, { id: 'team-web', name: 'Web' }];
    const filter = (url.searchParams.get('filter') ?? '').toLowerCase();
    const result = teams.filter((t) => t.name.toLowerCase().includes(filter));
    return sendJson(res, 200, { result, count: result.length });
  }
  return notFound('Route');
}

export async function userOf(req, ctx) {
  const token = bearerToken(req);
  if (token === undefined) return { id: 'dev-user', name: 'Dev User', email: 'dev@vantorelle.example' };
  const record = await ctx.identity.findAccessToken(token);
  if (!record) throw new HttpError(401, 'InvalidToken', 'The access token is invalid or has expired');
  return { id: record.accountId ?? 'dev-user', name: 'Dev User', email: 'dev@vantorelle.example' };
}

/**
 * Answers the request when `path` is one of these routes; returns false when
 * it is not, so the caller's routing goes on.
 */
export async function handleServiceApi(ctx, req, res, path, url) {
  let base;
  if (path.startsWith(`${API_BASE}/`)) base = 'api';
  else if (path.startsWith(`${SERVER_BASE}/`)) base = 'server';
  else return false;
  const rest = path.slice((base === 'api' ? API_BASE : SERVER_BASE).length + 1).split('/').map(decodeURIComponent);
  const handlers = { environments };
  if (base === 'api' && !(rest[0] in handlers)) return false;
  try {
    const user = await userOf(req, ctx);
    if (base === 'server') await server(req, res, rest, url, ctx, user);
    else await handlers[rest[0]](req, res, rest.slice(1), url, storeFor(ctx));
  } catch (err) {
    await sendHttpError(req, res, err);
  }
  return true;
}

/** Answers an `HttpError` in the service's error form; anything else is rethrown. */
export async function sendHttpError(req, res, err) {
  if (!(err instanceof HttpError)) throw err;
  await readBody(req, 0).catch(() => {});
  if (err.status === 401) sendJson(res, 401, { error: err.code, message: err.message }, { 'www-authenticate': 'Bearer error="invalid_token"' });
  else sendJson(res, err.status, { error: { code: err.code, message: err.message } });
}
