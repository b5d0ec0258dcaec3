// Test routes of the API surface, served under /vantorelle-api/ and at the
// server root on both the HTTP/1.1 and the HTTPS (HTTP/2) listener.

import { STATUS_CODES } from 'node:http';
import { API_SCOPE, DEV_USER } from './identity.mjs';
import {
  bearerToken, headerPairs, intParam, readBody, sendJson, sendText, sleep, writeChunk,
} from './http-util.mjs';

export const API_PREFIX = '/vantorelle-api';

const MiB = 1024 * 1024;
const chunkCache = new Map();

/** A chunk of `size` bytes, all the letter for chunk number `index`. */
function patternChunk(index, size) {
  const letter = 0x61 + (index % 26);
  const key = `${letter}:${size}`;
  let chunk = chunkCache.get(key);
  if (!chunk) {
    chunk = Buffer.alloc(size, letter);
    if (size <= 4 * MiB) chunkCache.set(key, chunk);
  }
  return chunk;
}

function noBodyStatus(status) {
  return status === 204 || status === 304 || (status >= 100 && status < 200);
}

/**
 * @param {object} ctx { state, identity }
 * @returns {Map<string, (req, res, url, match) => Promise<void>|void>}
 */
function routes({ state, identity }) {
  const unauthorized = (res, description) => sendJson(res, 401, {
    error: 'invalid_token',
    error_description: description,
  }, { 'www-authenticate': `Bearer realm="vantorelle-api", error="invalid_token"` });

  return [
    ['echo', async (req, res, url) => {
      const body = await readBody(req);
      sendJson(res, 200, {
        method: req.method,
        path: url.pathname,
        query: url.search,
        httpVersion: req.httpVersion,
        headers: headerPairs(req),
        bodyLength: body.length,
        bodySha256: body.sha256,
        bodyTruncated: body.truncated,
        body: body.bytes.toString('utf8'),
        bodyBase64: body.bytes.toString('base64'),
      });
    }],

    // /status/<code>[?location=...][&header=name:value ...]
    ['status', async (req, res, url, rest) => {
      await readBody(req, 0);
      const status = Number(rest);
      if (!/^\d{3}$/.test(rest ?? '') || status < 200 || status > 599) {
        sendJson(res, 400, { error: 'status must be a number from 200 to 599' });
        return;
      }
      const headers = [];
      for (const value of url.searchParams.getAll('header')) {
        const colon = value.indexOf(':');
        if (colon <= 0) {
          sendJson(res, 400, { error: 'header must be name:value' });
          return;
        }
        headers.push([value.slice(0, colon).trim(), value.slice(colon + 1).trim()]);
      }
      if (status >= 300 && status < 400 && status !== 304) {
        headers.push(['location', url.searchParams.get('location') ?? `${API_PREFIX}/echo`]);
      }
      try {
        res.statusCode = status;
        for (const [name, value] of headers) {
          const previous = res.getHeader(name);
          if (previous === undefined) res.setHeader(name, value);
          else res.setHeader(name, [].concat(previous, value));
        }
      } catch (err) {
        res.statusCode = 200;
        for (const name of res.getHeaderNames()) res.removeHeader(name);
        sendJson(res, 400, { error: `unusable header: ${err.message}` });
        return;
      }
      if (noBodyStatus(status)) {
        res.end();
        return;
      }
      const body = Buffer.from(`${JSON.stringify({ status, statusText: STATUS_CODES[status] ?? '' })}\n`);
      res.setHeader('content-type', 'application/json; charset=utf-8');
      res.setHeader('content-length', String(body.length));
      res.end(body);
    }],

    // The head arrives after ?ms= milliseconds (default 1000).
    ['slow', async (req, res, url) => {
      const ms = intParam(url.searchParams, 'ms', 1000, { max: 600000 });
      await readBody(req, 0);
      if (!(await sleep(ms, res))) return;
      sendJson(res, 200, { waitedMs: ms });
    }],

    // ?chunks= (10) pieces of ?size= (1024) bytes, ?interval= (0) ms apart;
    // chunked unless ?length=1 asks for a content-length.
    ['stream', async (req, res, url) => {
      const chunks = intParam(url.searchParams, 'chunks', 10, { max: 1 << 24 });
      const size = intParam(url.searchParams, 'size', 1024, { min: 1, max: 16 * MiB });
      const interval = intParam(url.searchParams, 'interval', 0, { max: 60000 });
      const withLength = url.searchParams.get('length') === '1';
      await readBody(req, 0);
      const headers = { 'content-type': 'application/octet-stream', 'cache-control': 'no-store' };
      if (withLength) headers['content-length'] = String(chunks * size);
      res.writeHead(200, headers);
      for (let i = 0; i < chunks; i += 1) {
        if (i > 0 && interval > 0 && !(await sleep(interval, res))) return;
        if (!(await writeChunk(res, patternChunk(i, size)))) return;
      }
      res.end();
    }],

    // A head, then a line every ?interval= (200) ms, never ending.
    ['endless', async (req, res, url) => {
      const interval = intParam(url.searchParams, 'interval', 200, { min: 1, max: 60000 });
      await readBody(req, 0);
      res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' });
      for (let n = 0; ; n += 1) {
        if (!(await writeChunk(res, `tick ${n}\n`))) return;
        if (!(await sleep(interval, res))) return;
      }
    }],

    // ?count= (5; 0 = without end) events, ?interval= (100) ms apart.
    ['sse', async (req, res, url) => {
      const count = intParam(url.searchParams, 'count', 5);
      const interval = intParam(url.searchParams, 'interval', 100, { max: 60000 });
      await readBody(req, 0);
      res.writeHead(200, {
        'content-type': 'text/event-stream; charset=utf-8',
        'cache-control': 'no-store',
      });
      if (!(await writeChunk(res, ': stream open\n\n'))) return;
      for (let n = 1; count === 0 || n <= count; n += 1) {
        if (!(await sleep(interval, res))) return;
        const event = `id: ${n}\nevent: tick\ndata: ${JSON.stringify({ n })}\n\n`;
        if (!(await writeChunk(res, event))) return;
      }
      res.end();
    }],

    // The signed-in user, for a bearer access token issued by /oidc.
    ['me', async (req, res) => {
      await readBody(req, 0);
      const token = await identity.findAccessToken(bearerToken(req));
      if (!token) {
        unauthorized(res, 'missing, unknown, expired or revoked access token');
        return;
      }
      const scopes = String(token.scope ?? '').split(' ');
      if (!scopes.includes(API_SCOPE)) {
        sendJson(res, 403, { error: 'insufficient_scope', scope: API_SCOPE });
        return;
      }
      const claims = token.accountId === DEV_USER.sub ? DEV_USER : { sub: token.accountId };
      sendJson(res, 200, {
        sub: claims.sub,
        name: claims.name,
        email: claims.email,
        clientId: token.clientId,
        scope: token.scope,
        expiresAt: token.exp * 1000,
      });
    }],

    // 401 on the first call for ?key= (default "default"), 200 afterwards.
    // With ?by=token the key is the bearer token, so every new token is
    // refused once.
    ['unauthorized-once', async (req, res, url) => {
      await readBody(req, 0);
      const token = bearerToken(req);
      const key = url.searchParams.get('by') === 'token'
        ? `token:${token ?? ''}`
        : `key:${url.searchParams.get('key') ?? 'default'}`;
      const calls = (state.unauthorizedOnce.get(key) ?? 0) + 1;
      state.unauthorizedOnce.set(key, calls);
      if (calls === 1) {
        unauthorized(res, 'refused once on purpose');
        return;
      }
      const record = await identity.findAccessToken(token);
      sendJson(res, 200, { ok: true, calls, tokenValid: Boolean(record) });
    }],
  ].reduce((map, [name, handler]) => map.set(name, handler), new Map());
}

export function createApi(ctx) {
  const table = routes(ctx);

  /**
   * Handles `path` (the part after the API prefix or the root, without the
   * leading "/"). Returns false when no route matches.
   */
  function find(path) {
    const slash = path.indexOf('/');
    const name = slash < 0 ? path : path.slice(0, slash);
    const rest = slash < 0 ? undefined : path.slice(slash + 1);
    const handler = table.get(name);
    if (!handler) return null;
    if (name !== 'status' && rest !== undefined && rest !== '') return null;
    return { handler, rest };
  }

  async function handleApi(req, res, path, url) {
    const found = find(path);
    if (!found) return false;
    const { handler, rest } = found;
    ctx.state.stats.api += 1;
    try {
      await handler(req, res, url, rest);
    } catch (err) {
      if (err instanceof RangeError) sendJson(res, 400, { error: err.message });
      else if (!res.headersSent) sendJson(res, 500, { error: String(err?.message ?? err) });
      else res.destroy();
    }
    return true;
  }

  return { handle: handleApi, has: (path) => find(path) !== null };
}
