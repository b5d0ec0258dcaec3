// Helpers of the configuration route modules (integrations, environments,
// automations, plugins): errors, bodies, cursor paging, faults and the user.

import { readBody, sendJson } from '../http-util.mjs';
import { API_BASE_PATH, HttpError, SERVER_BASE_PATH, fail, jsonBody as anyJsonBody, notFound, page, sendHttpError, userOf } from '../service-api.mjs';

export { HttpError, fail, notFound };
/** One page of a list by the opaque cursor of the query (limit 1–100). */
export const cursorPage = page;
export const API_BASE = API_BASE_PATH;
export const SERVER_BASE = SERVER_BASE_PATH;

export const badInput = (field, message) => fail(400, 'invalid_input', message, { field });
export const methodNotAllowed = (req) => fail(405, 'method_not_allowed', `${req.method} is not allowed here`);

/** The request's JSON body, which must be an object (an empty body reads as {}). */
export async function jsonBody(req) {
  const body = await anyJsonBody(req);
  if (body === null || typeof body !== 'object' || Array.isArray(body)) fail(400, 'invalid_json', 'the request body must be a JSON object');
  return body;
}

export const noContent = (res) => {
  res.writeHead(204);
  res.end();
};

export function intOf(params, name, fallback, min, max) {
  const raw = params.get(name);
  if (raw === null || raw === '') return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < min || value > max) fail(400, 'invalid_request', `${name} must be an integer from ${min} to ${max}`);
  return value;
}

/** One page of `list` by page number and size. */
export function numberedPage(list, params, { pageName = 'page', sizeName = 'per_page', fallback = 50, max = 100 } = {}) {
  const page = intOf(params, pageName, 1, 1, 100000);
  const size = intOf(params, sizeName, fallback, 1, max);
  return list.slice((page - 1) * size, page * size);
}

export const DEV_PERSON = { userId: 'dev-user', userName: 'Dev User' };

/** The caller as the records of these routes name people. */
export async function callerOf(req, ctx) {
  const user = await userOf(req, ctx);
  return { userId: user.id, userName: user.name };
}

/** Per-service state of a module, kept beside the service's test state and dropped by /_test/reset. */
export function storeOf(map, ctx, create) {
  const { state } = ctx;
  let store = map.get(state);
  if (!store) {
    store = create(ctx);
    map.set(state, store);
    state.onReset(() => map.delete(state));
  }
  return store;
}

/**
 * Runs `handler` as one route of `target`: an injected fault for it answers
 * first; an `HttpError` becomes the service's error answer.
 */
export async function serve(ctx, target, req, res, handler) {
  if (await ctx.fault(target, req, res)) return;
  try {
    await handler(await callerOf(req, ctx));
  } catch (err) {
    await sendHttpError(req, res, err);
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
