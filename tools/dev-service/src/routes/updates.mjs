// The desktop app's update feed (docs/updates.md): the release a test published, with its
// package and minisign signature, and faults for the updater's failure paths.
//
//   GET    /desktop/latest/latest.json   the feed; 204 while nothing is published
//   GET    /desktop/packages/<name>      the published package
//   POST   /_updates/release             publish { version, file, signature, target?, notes? }
//   DELETE /_updates/release             withdraw it
//   POST   /_updates/reset                withdraw it and clear the faults
//   POST   /_updates/faults              { feed?: status|"malformed"|null, package?: status|"corrupt"|"truncate"|null }
//   GET    /_updates/stats               { feed, package }: requests served

import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { readBody, sendJson, sendText } from '../http-util.mjs';

const FEED = '/desktop/latest/latest.json';
const PACKAGES = '/desktop/packages/';

/** The updater's state, kept on the service's state object. */
function updates(state) {
  state.updates ??= { release: null, faults: { feed: null, package: null }, stats: { feed: 0, package: 0 } };
  return state.updates;
}

async function readJson(req) {
  const body = await readBody(req, 1024 * 1024);
  return body.length === 0 ? {} : JSON.parse(body.bytes.toString('utf8'));
}

function publish(u, input) {
  for (const key of ['version', 'file', 'signature']) {
    if (typeof input[key] !== 'string' || input[key] === '') throw new Error(`"${key}" must be a non-empty string`);
  }
  const bytes = readFileSync(input.file);
  u.release = {
    version: input.version,
    name: basename(input.file),
    bytes,
    signature: input.signature,
    target: typeof input.target === 'string' ? input.target : 'linux-x64',
    notes: typeof input.notes === 'string' ? input.notes : '',
    published: new Date().toISOString(),
  };
  return { version: u.release.version, size: bytes.length, url: `${PACKAGES}${encodeURIComponent(u.release.name)}` };
}

function checkFault(value, allowed) {
  if (value === null || value === undefined || value === '' || value === 'none') return null;
  if (allowed.includes(value)) return value;
  const status = Number(value);
  if (Number.isInteger(status) && status >= 200 && status <= 599) return status;
  throw new Error(`unknown fault ${JSON.stringify(value)}`);
}

function serveFeed(u, res) {
  const fault = u.faults.feed;
  if (typeof fault === 'number') {
    sendJson(res, fault, { error: 'injected fault' });
    return;
  }
  if (fault === 'malformed') {
    sendText(res, 200, '{"version": "1.1.0", "packages": ', { 'content-type': 'application/json' });
    return;
  }
  const release = u.release;
  if (!release) {
    res.writeHead(204, { 'cache-control': 'no-store' });
    res.end();
    return;
  }
  sendJson(res, 200, {
    version: release.version,
    published: release.published,
    notes: release.notes,
    packages: {
      [release.target]: {
        url: `${PACKAGES}${encodeURIComponent(release.name)}`,
        size: release.bytes.length,
        signature: release.signature,
      },
    },
  });
}

function servePackage(u, res, name) {
  const release = u.release;
  if (!release || name !== release.name) {
    sendJson(res, 404, { error: 'not_found' });
    return;
  }
  const fault = u.faults.package;
  if (typeof fault === 'number') {
    sendJson(res, fault, { error: 'injected fault' });
    return;
  }
  let bytes = release.bytes;
  if (fault === 'corrupt') {
    // Same length, one byte changed: only the signature check can tell.
    bytes = Buffer.from(bytes);
    bytes[bytes.length >> 1] ^= 0xff;
  } else if (fault === 'truncate') {
    bytes = bytes.subarray(0, bytes.length >> 1);
  }
  res.writeHead(200, {
    'content-type': 'application/octet-stream',
    'content-length': String(bytes.length),
    'cache-control': 'no-store',
  });
  res.end(bytes);
}

export async function handle({ state }, req, res, path) {
  const u = updates(state);
  if (path === FEED && req.method === 'GET') {
    u.stats.feed += 1;
    serveFeed(u, res);
    return true;
  }
  if (path.startsWith(PACKAGES) && req.method === 'GET') {
    u.stats.package += 1;
    servePackage(u, res, decodeURIComponent(path.slice(PACKAGES.length)));
    return true;
  }
  if (!path.startsWith('/_updates/')) return false;
  try {
    if (path === '/_updates/release' && req.method === 'POST') {
      sendJson(res, 200, publish(u, await readJson(req)));
    } else if (path === '/_updates/release' && req.method === 'DELETE') {
      u.release = null;
      sendJson(res, 200, {});
    } else if (path === '/_updates/reset' && req.method === 'POST') {
      await readBody(req, 0);
      u.release = null;
      u.faults = { feed: null, package: null };
      sendJson(res, 200, {});
    } else if (path === '/_updates/faults' && req.method === 'POST') {
      const input = await readJson(req);
      const next = { ...u.faults };
      if ('feed' in input) next.feed = checkFault(input.feed, ['malformed']);
      if ('package' in input) next.package = checkFault(input.package, ['corrupt', 'truncate']);
      u.faults = next;
      sendJson(res, 200, u.faults);
    } else if (path === '/_updates/stats' && req.method === 'GET') {
      sendJson(res, 200, u.stats);
    } else {
      sendJson(res, 404, { error: 'not_found' });
    }
  } catch (err) {
    sendJson(res, 400, { error: String(err?.message ?? err) });
  }
  return true;
}
