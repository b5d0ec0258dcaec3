// Small helpers shared by the route modules. They work on both node:http and
// the HTTP/2 compatibility request/response objects.

import { createHash } from 'node:crypto';

export function sendJson(res, status, value, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(`${JSON.stringify(value)}\n`);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': String(body.length),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export function sendText(res, status, text, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(text);
  res.writeHead(status, {
    'content-type': 'text/plain; charset=utf-8',
    'content-length': String(body.length),
    ...headers,
  });
  res.end(body);
}

/**
 * Reads the request body. Keeps at most `keep` bytes (the rest is only
 * counted and hashed) so that large uploads do not pile up in memory.
 */
export function readBody(req, keep = 16 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    if (req.readableEnded) {
      resolve({ bytes: Buffer.alloc(0), length: 0, truncated: false, sha256: createHash('sha256').digest('hex') });
      return;
    }
    const chunks = [];
    let kept = 0;
    let length = 0;
    const hash = createHash('sha256');
    req.on('data', (chunk) => {
      length += chunk.length;
      hash.update(chunk);
      if (kept < keep) {
        const part = chunk.subarray(0, keep - kept);
        chunks.push(part);
        kept += part.length;
      }
    });
    req.on('end', () => resolve({
      bytes: Buffer.concat(chunks),
      length,
      truncated: length > kept,
      sha256: hash.digest('hex'),
    }));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('request aborted')));
  });
}

/** Resolves after `ms`, or early (with false) once the response is closed. */
export function sleep(ms, res) {
  return new Promise((resolve) => {
    if (res?.destroyed || res?.writableEnded) {
      resolve(false);
      return;
    }
    const onClose = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      res?.off?.('close', onClose);
      resolve(true);
    }, ms);
    res?.once?.('close', onClose);
  });
}

/** Writes one chunk, waiting for the socket to drain when it asks to. */
export function writeChunk(res, chunk) {
  if (res.destroyed || res.writableEnded) return Promise.resolve(false);
  if (res.write(chunk)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok) => {
      res.off('drain', onDrain);
      res.off('close', onClose);
      resolve(ok);
    };
    const onDrain = () => done(true);
    const onClose = () => done(false);
    res.on('drain', onDrain);
    res.on('close', onClose);
  });
}

/** The request's headers as [name, value] pairs in arrival order, names in lower case. */
export function headerPairs(req) {
  const pairs = [];
  const raw = req.rawHeaders ?? [];
  for (let i = 0; i + 1 < raw.length; i += 2) {
    const name = raw[i].toLowerCase();
    if (name.startsWith(':')) continue;
    pairs.push([name, raw[i + 1]]);
  }
  return pairs;
}

export function bearerToken(req) {
  const value = req.headers.authorization;
  if (typeof value !== 'string') return undefined;
  const match = /^Bearer\s+(\S+)\s*$/i.exec(value);
  return match ? match[1] : undefined;
}

export function intParam(params, name, fallback, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  const raw = params.get(name);
  if (raw === null || raw === '') return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`${name} must be an integer from ${min} to ${max}`);
  }
  return value;
}
