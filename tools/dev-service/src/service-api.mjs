// The product API routes the page calls that no feature module of routes/
// has taken yet (a few server routes), and the helpers the route modules
// share. Served under
// /vantorelle-api/v1 (API base) and /v1.0 (server base) on both listeners.
//
// Requests without a bearer token are served as the dev user, so a page
// driven by a test harness works without signing in; a token that is present
// must be one /oidc issued, else 401 {"error":"InvalidToken"}.

import { API_PREFIX } from './api.mjs';
import { bearerToken, readBody, sendJson } from './http-util.mjs';

const API_BASE = `${API_PREFIX}/v1`;
const SERVER_BASE = '/v1.0';
const MAX_PAGE = 100;

export class HttpError extends Error {
  /** `details` (an object, optional) goes with the answer, such as the field a check refused. */
  constructor(status, code, message, details) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

export const fail = (status, code, message, details) => { throw new HttpError(status, code, message, details); };
export const notFound = (what) => fail(404, 'not_found', `${what} not found`);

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

async function server(req, res, rest, url, ctx, user) {
  const route = rest.join('/');
  if (route === 'auth/check' && req.method === 'GET') return sendJson(res, 200, { authenticated: true, user });
  if (route === 'provider-keys/models' && req.method === 'GET') {
    return sendJson(res, 200, { models: [{ id: 'dev-model', name: 'Dev model', provider: 'dev' }] });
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
  if (base === 'api') return false;
  try {
    const user = await userOf(req, ctx);
    await server(req, res, rest, url, ctx, user);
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
  else sendJson(res, err.status, { error: { code: err.code, message: err.message, ...(err.details ? { details: err.details } : {}) } });
}
