// The product API routes the page calls: tasks (threads) and a few server
// routes, kept in memory per service instance. Served under
// /vantorelle-api/v1 (API base) and /v1.0 (server base) on both listeners.
//
// Requests without a bearer token are served as the dev user, so a page
// driven by a test harness works without signing in; a token that is present
// must be one /oidc issued, else 401 {"error":"InvalidToken"}.

import { randomUUID } from 'node:crypto';
import { API_PREFIX } from './api.mjs';
import { bearerToken, readBody, sendJson } from './http-util.mjs';

const API_BASE = `${API_PREFIX}/v1`;
const SERVER_BASE = '/v1.0';
const MAX_PAGE = 100;
const STATUS_BATCH = 50;

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const fail = (status, code, message) => { throw new HttpError(status, code, message); };
const notFound = (what) => fail(404, 'not_found', `${what} not found`);

function isoAt(minutesAgo) {
  return new Date(Date.now() - minutesAgo * 60_000).toISOString();
}

function seedThreads() {
  return [
    { id: 'th-welcome', title: 'Welcome to Vantorelle', status: 'completed', createdAt: isoAt(60), updatedAt: isoAt(30), repositories: ['merrowfeld/demo'], source: 'user' },
    { id: 'th-fix-login', title: 'Fix the login redirect', status: 'running', createdAt: isoAt(20), updatedAt: isoAt(2), repositories: [{ path: 'merrowfeld/web' }], environmentId: 'env-node', environmentName: 'Node 20', source: 'user' },
    { id: 'th-nightly', title: 'New session', status: 'failed', createdAt: isoAt(600), updatedAt: isoAt(500), source: 'automation', automation: { id: 'auto-1', name: 'Nightly triage' } },
  ];
}

function createStore() {
  return { threads: seedThreads() };
}

const stores = new WeakMap();
function storeFor(ctx) {
  let store = stores.get(ctx.state);
  if (!store) {
    store = createStore();
    stores.set(ctx.state, store);
  }
  return store;
}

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

function page(list, params, fallback) {
  const limit = limitOf(params, fallback);
  const cursor = params.get('cursor');
  const offset = cursor ? decodeCursor(cursor) : 0;
  const items = list.slice(offset, offset + limit);
  const next = offset + items.length;
  return { items, nextCursor: next < list.length ? encodeCursor(next) : null };
}

async function jsonBody(req) {
  const body = await readBody(req, 1024 * 1024);
  if (body.length === 0) return {};
  try {
    return JSON.parse(body.bytes.toString('utf8'));
  } catch {
    return fail(400, 'invalid_json', 'the request body is not JSON');
  }
}

const byUpdated = (a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt);

async function threads(req, res, rest, url, store) {
  const [id, sub] = rest;
  if (id === undefined) {
    if (req.method === 'GET') {
      const archived = url.searchParams.get('archived') === 'true';
      const list = store.threads.filter((t) => Boolean(t.archived) === archived).sort(byUpdated);
      const { items, nextCursor } = page(list, url.searchParams, 20);
      return sendJson(res, 200, { threads: items, nextCursor });
    }
    if (req.method === 'POST') {
      const body = await jsonBody(req);
      const now = new Date().toISOString();
      const thread = {
        id: `th-${randomUUID().slice(0, 8)}`,
        title: typeof body.title === 'string' ? body.title : 'New session',
        status: 'pending',
        createdAt: now,
        updatedAt: now,
        repositories: Array.isArray(body.repositories) ? body.repositories : [],
        source: 'user',
      };
      store.threads.push(thread);
      return sendJson(res, 201, thread);
    }
    return fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
  if (id === 'status' && sub === undefined) {
    if (req.method !== 'POST') return fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
    const body = await jsonBody(req);
    if (!Array.isArray(body.ids) || !body.ids.every((v) => typeof v === 'string')) fail(400, 'invalid_request', 'ids must be a list of thread ids');
    if (body.ids.length > STATUS_BATCH) fail(400, 'invalid_request', `at most ${STATUS_BATCH} ids per request`);
    const found = body.ids.map((tid) => store.threads.find((t) => t.id === tid)).filter(Boolean);
    return sendJson(res, 200, { threads: found.map(({ id: tid, status, title }) => ({ id: tid, status, title })) });
  }
  if (sub !== undefined) return notFound('Route');
  const index = store.threads.findIndex((t) => t.id === id);
  if (index < 0) return notFound('Thread');
  const thread = store.threads[index];
  switch (req.method) {
    case 'GET':
      return sendJson(res, 200, thread);
    case 'PATCH': {
      const patch = await jsonBody(req);
      if ('title' in patch && (typeof patch.title !== 'string' || patch.title.trim() === '')) fail(400, 'invalid_request', 'title must be a non-empty text');
      for (const key of ['pinned', 'archived']) {
        if (key in patch && typeof patch[key] !== 'boolean') fail(400, 'invalid_request', `${key} must be true or false`);
      }
      if (typeof patch.title === 'string') thread.title = patch.title.trim();
      if (typeof patch.pinned === 'boolean') thread.pinned = patch.pinned;
      if (typeof patch.archived === 'boolean') thread.archived = patch.archived;
      thread.updatedAt = new Date().toISOString();
      return sendJson(res, 200, thread);
    }
    case 'DELETE':
      store.threads.splice(index, 1);
      res.writeHead(204);
      res.end();
      return undefined;
    default:
      return fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
}

async function server(req, res, rest, url, ctx, user) {
  const route = rest.join('/');
  if (route === 'auth/check' && req.method === 'GET') return sendJson(res, 200, { authenticated: true, user });
  if (route === 'users/me' && req.method === 'GET') return sendJson(res, 200, user);
  if (route === 'provider-keys/models' && req.method === 'GET') {
    return sendJson(res, 200, { models: [{ id: 'dev-model', name: 'Dev model', provider: 'dev' }] });
  }
  return notFound('Route');
}

async function userOf(req, ctx) {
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
  const handlers = { threads };
  if (base === 'api' && !(rest[0] in handlers)) return false;
  try {
    const user = await userOf(req, ctx);
    if (base === 'server') await server(req, res, rest, url, ctx, user);
    else await handlers[rest[0]](req, res, rest.slice(1), url, storeFor(ctx));
  } catch (err) {
    if (!(err instanceof HttpError)) throw err;
    await readBody(req, 0).catch(() => {});
    if (err.status === 401) sendJson(res, 401, { error: err.code, message: err.message }, { 'www-authenticate': 'Bearer error="invalid_token"' });
    else sendJson(res, err.status, { error: { code: err.code, message: err.message } });
  }
  return true;
}
