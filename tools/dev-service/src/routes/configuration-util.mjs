// Helpers of the configuration route modules (integrations, environments,
// automations, plugins): errors, bodies, cursor paging, faults and the user.

import { API_PREFIX } from '../api.mjs';
import { applyFault } from '../faults.mjs';
import { bearerToken, readBody, sendJson } from '../http-util.mjs';

export const API_BASE = `${API_PREFIX}/v1`;
export const SERVER_BASE = '/v1.0';

export class HttpError extends Error {
  constructor(status, code, message, details) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

export const fail = (status, code, message, details) => { throw new HttpError(status, code, message, details); };
export const notFound = (what) => fail(404, 'not_found', `${what} not found`);
export const badInput = (field, message) => fail(400, 'invalid_input', message, { field });
export const methodNotAllowed = (req) => fail(405, 'method_not_allowed', `${req.method} is not allowed here`);

export async function jsonBody(req, limit = 1024 * 1024) {
  const body = await readBody(req, limit + 1);
  if (body.length > limit) fail(413, 'too_large', `the request body is larger than ${limit} bytes`);
  if (body.length === 0) return {};
  try {
    const value = JSON.parse(body.bytes.toString('utf8'));
    if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(400, 'invalid_json', 'the request body must be a JSON object');
    return value;
  } catch (err) {
    if (err instanceof HttpError) throw err;
    return fail(400, 'invalid_json', 'the request body is not JSON');
  }
}

export const noContent = (res) => {
  res.writeHead(204);
  res.end();
};

const encodeCursor = (offset) => Buffer.from(`o:${offset}`).toString('base64url');
function decodeCursor(cursor) {
  const match = /^o:(\d+)$/.exec(Buffer.from(cursor, 'base64url').toString('utf8'));
  if (!match) fail(400, 'invalid_cursor', 'cursor is not valid');
  return Number(match[1]);
}

export function intOf(params, name, fallback, min, max) {
  const raw = params.get(name);
  if (raw === null || raw === '') return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < min || value > max) fail(400, 'invalid_request', `${name} must be an integer from ${min} to ${max}`);
  return value;
}

/** One page of `list` by the opaque cursor of the query. */
export function cursorPage(list, params, fallback = 50, max = 100) {
  const limit = intOf(params, 'limit', fallback, 1, max);
  const cursor = params.get('cursor');
  const offset = cursor ? decodeCursor(cursor) : 0;
  const items = list.slice(offset, offset + limit);
  const next = offset + items.length;
  return { items, nextCursor: next < list.length ? encodeCursor(next) : null };
}

/** One page of `list` by page number and size. */
export function numberedPage(list, params, { pageName = 'page', sizeName = 'per_page', fallback = 50, max = 100 } = {}) {
  const page = intOf(params, pageName, 1, 1, 100000);
  const size = intOf(params, sizeName, fallback, 1, max);
  return list.slice((page - 1) * size, page * size);
}

export const DEV_PERSON = { userId: 'dev-user', userName: 'Dev User' };

/** The caller: the dev user without a token; a token must be one /oidc issued. */
export async function callerOf(req, ctx) {
  const token = bearerToken(req);
  if (token === undefined) return DEV_PERSON;
  const record = await ctx.identity.findAccessToken(token);
  if (!record) throw new HttpError(401, 'InvalidToken', 'The access token is invalid or has expired');
  return { userId: record.accountId ?? 'dev-user', userName: 'Dev User' };
}

/** Per-service state of a module, kept beside the service's test state. */
export function storeOf(map, ctx, create) {
  let store = map.get(ctx.state);
  if (!store) {
    store = create(ctx);
    map.set(ctx.state, store);
  }
  return store;
}

/**
 * Runs `handler` as one route of `target`: an injected fault for it answers
 * first; errors become JSON answers ({"error":{code,message,details}}, or
 * {"error":"InvalidToken"} for a 401).
 */
export async function serve(ctx, target, req, res, path, handler) {
  const fault = ctx.state.takeFault(target, { method: req.method, path });
  if (fault && (await applyFault(target, fault, req, res))) return;
  try {
    await handler(await callerOf(req, ctx));
  } catch (err) {
    if (!(err instanceof HttpError)) throw err;
    await readBody(req, 0).catch(() => {});
    if (err.status === 401) {
      sendJson(res, 401, { error: err.code, message: err.message }, { 'www-authenticate': 'Bearer error="invalid_token"' });
      return;
    }
    const error = { code: err.code, message: err.message, ...(err.details ? { details: err.details } : {}) };
    sendJson(res, err.status, { error, message: err.message });
  }
}

/** The path below the API base split into decoded segments, or null for another path. */
export function apiSegments(path) {
  if (!path.startsWith(`${API_BASE}/`)) return null;
  return path.slice(API_BASE.length + 1).split('/').map((part) => decodeURIComponent(part));
}

export function serverSegments(path) {
  if (!path.startsWith(`${SERVER_BASE}/`)) return null;
  return path.slice(SERVER_BASE.length + 1).split('/').map((part) => decodeURIComponent(part));
}

export const nowIso = () => new Date().toISOString();
export const isoAgo = (ms) => new Date(Date.now() - ms).toISOString();

/** Reads a JSON body of a /_test/ control route. */
export async function controlBody(req) {
  const body = await readBody(req, 64 * 1024);
  if (body.length === 0) return {};
  return JSON.parse(body.bytes.toString('utf8'));
}

export function htmlPage(res, status, title, message) {
  const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const body = Buffer.from(`<!doctype html><html><head><meta charset="utf-8"><title>${escape(title)}</title></head>`
    + `<body style="font-family:sans-serif;margin:4rem auto;max-width:32rem"><h1>${escape(title)}</h1><p>${escape(message)}</p></body></html>`);
  res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'content-length': String(body.length), 'cache-control': 'no-store' });
  res.end(body);
}
