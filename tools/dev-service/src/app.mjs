// The dev service: one request router served by an HTTP/1.1 listener and an
// HTTPS listener that speaks HTTP/2 (and HTTP/1.1 by ALPN), both on 127.0.0.1.

import http from 'node:http';
import http2 from 'node:http2';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { API_PREFIX, createApi } from './api.mjs';
import { generateCertificates } from './certs.mjs';
import { CLIENT_ID, INTERACTION_PREFIX, MCP_CLIENT_METADATA_PATH, MCP_OAUTH_PATH, MOUNT, SCOPE, createIdentity } from './identity.mjs';
import { readBody, sendJson, sleep } from './http-util.mjs';
import { TestState } from './state.mjs';
import { handleServiceApi } from './service-api.mjs';
import { handleGateway } from './gateway.mjs';
import { featureRoutes } from './routes/index.mjs';

const HOST = '127.0.0.1';

// The certificate folders this process made for its services (those not given one): each goes
// when its service closes, and whatever is left (a service never closed, a start that failed)
// when the process exits.
const madeCertsDirs = new Set();
function removeCertsDir(dir) {
  madeCertsDirs.delete(dir);
  rmSync(dir, { recursive: true, force: true });
}
let removesAtExit = false;
function makeCertsDir() {
  if (!removesAtExit) {
    removesAtExit = true;
    process.once('exit', () => { for (const dir of [...madeCertsDirs]) removeCertsDir(dir); });
  }
  const dir = mkdtempSync(join(tmpdir(), 'vantorelle-dev-certs-'));
  madeCertsDirs.add(dir);
  return dir;
}

/** Which fault target, if any, an identity path (below /oidc) belongs to. */
function identityTarget(path, method) {
  if (path === '/.well-known/openid-configuration') return 'discovery';
  if (path === '/auth') return 'authorization';
  if (path === '/token' && method === 'POST') return 'token';
  if (path === '/token/revocation' && method === 'POST') return 'revocation';
  if (path === '/jwks') return 'jwks';
  return null;
}

function defaultFaultBody(target, status) {
  if (target === 'token' && status === 400) {
    return { error: 'invalid_grant', error_description: 'injected fault' };
  }
  if (target === 'token' && status === 401) {
    return { error: 'invalid_client', error_description: 'injected fault' };
  }
  if (status >= 200 && status < 300) return {};
  return { error: 'server_error', error_description: `injected fault (${status})` };
}

function dropConnection(req, res) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.destroy();
  res.destroy?.();
}

/**
 * Applies `fault` to the request. Returns true when the request was answered
 * (or deliberately left unanswered), false when it should go on normally.
 */
async function applyFault(target, fault, req, res) {
  if (fault.delayMs > 0 && !(await sleep(fault.delayMs, res))) return true;
  if (fault.held && !(await fault.hold(res))) return true;
  switch (fault.kind) {
    case 'slow':
      return false;
    case 'hang':
      return true;
    case 'drop':
      dropConnection(req, res);
      return true;
    case 'malformed': {
      await readBody(req, 0).catch(() => {});
      const body = typeof fault.body === 'string' ? fault.body : '{"access_token": "unterminated';
      res.writeHead(200, { 'content-type': fault.contentType ?? 'application/json', 'cache-control': 'no-store' });
      res.end(body);
      return true;
    }
    case 'status': {
      await readBody(req, 0).catch(() => {});
      const body = fault.body ?? defaultFaultBody(target, fault.status);
      if (typeof body === 'string') {
        res.writeHead(fault.status, { 'content-type': fault.contentType ?? 'text/plain; charset=utf-8' });
        res.end(body);
      } else {
        sendJson(res, fault.status, body);
      }
      return true;
    }
    default:
      return false;
  }
}

async function readJson(req) {
  const body = await readBody(req, 1024 * 1024);
  if (body.length === 0) return {};
  return JSON.parse(body.bytes.toString('utf8'));
}

/**
 * Starts the service.
 * @param {{ port?: number, tlsPort?: number, certsDir?: string, accessTtl?: number,
 *           refreshTtl?: number, idTokenTtl?: number, dnsNames?: string[], verbose?: boolean }} options
 */
export async function startDevService(options = {}) {
  const state = new TestState();
  const madeCerts = options.certsDir === undefined;
  const certsDir = options.certsDir ?? makeCertsDir();
  const certs = generateCertificates(certsDir, { dnsNames: options.dnsNames });
  for (const routes of featureRoutes) state.addFaultTargets(routes.faultTargets ?? []);

  let identity;
  let api;
  let info;
  // What a feature module's handle() gets: `fault(target, req, res)` applies an
  // injected fault of one of its targets and says whether it answered.
  const routeContext = {
    state,
    get identity() { return identity; },
    get info() { return info; },
    async fault(target, req, res) {
      const fault = state.takeFault(target, { method: req.method, path: new URL(req.url, 'http://127.0.0.1').pathname });
      return fault ? applyFault(target, fault, req, res) : false;
    },
  };
  const log = options.verbose
    ? (line) => process.stderr.write(`dev-service: ${line}\n`)
    : () => {};

  async function route(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    log(`${req.method} ${path} (HTTP/${req.httpVersion})`);

    if (path.startsWith(INTERACTION_PREFIX)) {
      await identity.interaction(req, res);
      return;
    }

    if (path === MOUNT || path.startsWith(`${MOUNT}/`)) {
      const inner = path.slice(MOUNT.length) || '/';
      const target = identityTarget(inner, req.method);
      if (target) {
        state.stats[target] = (state.stats[target] ?? 0) + 1;
        const fault = state.takeFault(target);
        if (fault && (await applyFault(target, fault, req, res))) return;
      }
      if (inner === '/token/introspection') state.stats.introspection += 1;
      if (res.destroyed) return;
      await identity.handle(req, res);
      return;
    }

    const envelope = /^\/api\/([^/]+)\/envelope\/?$/.exec(path);
    if (envelope) {
      await handleEnvelope(req, res, decodeURIComponent(envelope[1]), url);
      return;
    }

    if (await handleGateway({ state, identity, open: options.gatewayOpen === true }, req, res, path)) return;

    // Feature modules may add their own /_test/<feature>/ controls.
    for (const routes of featureRoutes) {
      if (await routes.handle(routeContext, req, res, path, url)) return;
    }

    if (path === '/_test' || path.startsWith('/_test/')) {
      await handleTest(req, res, path.slice('/_test'.length), url);
      return;
    }
    if (await handleServiceApi({ state, identity }, req, res, path, url)) return;

    let apiPath;
    if (path === API_PREFIX || path.startsWith(`${API_PREFIX}/`)) apiPath = path.slice(API_PREFIX.length + 1);
    else apiPath = path.slice(1);
    if (apiPath && api.has(apiPath)) {
      const fault = state.takeFault('api');
      if (fault && (await applyFault('api', fault, req, res))) return;
      if (await api.handle(req, res, apiPath, url)) return;
    }

    if (path === '/' || path === API_PREFIX || path === `${API_PREFIX}/`) {
      sendJson(res, 200, { service: 'vantorelle-dev-service', ...info });
      return;
    }
    await readBody(req, 0).catch(() => {});
    sendJson(res, 404, { error: 'not_found', path });
  }

  async function handleEnvelope(req, res, project, url) {
    if (req.method !== 'POST') {
      sendJson(res, 405, { error: 'method_not_allowed' }, { allow: 'POST' });
      return;
    }
    state.stats.envelopes += 1;
    const body = await readBody(req);
    const id = randomUUID().replaceAll('-', '');
    state.addEnvelope({
      id,
      receivedAt: Date.now(),
      project,
      sentryKey: url.searchParams.get('sentry_key'),
      query: url.search,
      contentType: req.headers['content-type'] ?? null,
      httpVersion: req.httpVersion,
      length: body.length,
      body: body.bytes.toString('utf8'),
      bodyBase64: body.bytes.toString('base64'),
    });
    const fault = state.takeFault('envelope');
    if (fault && (await applyFault('envelope', fault, req, res))) return;
    sendJson(res, 200, { id });
  }

  async function handleTest(req, res, sub, url) {
    try {
      if (sub === '/faults' && req.method === 'GET') {
        sendJson(res, 200, state.faultsJson());
      } else if (sub === '/faults' && req.method === 'POST') {
        state.setFaults(await readJson(req));
        sendJson(res, 200, state.faultsJson());
      } else if (sub === '/faults/release' && req.method === 'POST') {
        await readBody(req, 0);
        sendJson(res, 200, { released: state.releaseHeld(), waiting: state.held.size });
      } else if (sub === '/faults/held' && req.method === 'GET') {
        sendJson(res, 200, { held: state.held.size });
      } else if (sub === '/faults' && req.method === 'DELETE') {
        state.faults.clear();
        sendJson(res, 200, {});
      } else if (sub === '/reset' && req.method === 'POST') {
        await readBody(req, 0);
        state.reset();
        sendJson(res, 200, { ok: true });
      } else if (sub === '/envelopes' && req.method === 'GET') {
        const last = url.searchParams.get('last');
        const list = last ? state.envelopes.slice(-Number(last)) : state.envelopes;
        sendJson(res, 200, { envelopes: list });
      } else if (sub === '/envelopes' && req.method === 'DELETE') {
        state.envelopes = [];
        sendJson(res, 200, { envelopes: [] });
      } else if (sub === '/stats' && req.method === 'GET') {
        sendJson(res, 200, state.stats);
      } else if (sub === '/identity/revocations' && req.method === 'GET') {
        sendJson(res, 200, { revocations: state.revocations });
      } else if ((sub === '/config' || sub === '' || sub === '/') && req.method === 'GET') {
        sendJson(res, 200, info);
      } else {
        sendJson(res, 404, { error: 'not_found' });
      }
    } catch (err) {
      sendJson(res, 400, { error: String(err?.message ?? err) });
    }
  }

  let ready;
  const whenReady = new Promise((resolve) => { ready = resolve; });
  const handler = (req, res) => {
    whenReady
      .then(() => route(req, res))
      .catch((err) => {
        process.stderr.write(`dev-service: ${req.method} ${req.url}: ${err?.stack ?? err}\n`);
        if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
        else res.destroy();
      });
  };

  const httpServer = http.createServer(handler);
  const tlsServer = http2.createSecureServer({
    cert: certs.cert,
    key: certs.key,
    allowHTTP1: true,
    settings: { maxConcurrentStreams: 1000 },
  }, handler);

  // WebSocket upgrades go to the feature module whose path they name.
  const upgrade = (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    for (const routes of featureRoutes) {
      if (routes.upgrade?.(routeContext, req, socket, head, url.pathname, url)) return;
    }
    socket.destroy();
  };

  const sockets = new Set();
  for (const server of [httpServer, tlsServer]) {
    server.on('upgrade', upgrade);
    server.on('connection', (socket) => {
      sockets.add(socket);
      socket.once('close', () => sockets.delete(socket));
    });
  }

  const listen = (server, port) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port ?? 0, HOST, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });

  const port = await listen(httpServer, options.port);
  const tlsPort = await listen(tlsServer, options.tlsPort);

  const origin = `http://${HOST}:${port}`;
  const tlsOrigin = `https://${HOST}:${tlsPort}`;
  const accessTtl = options.accessTtl ?? 3600;
  identity = createIdentity({
    issuer: `${origin}${MOUNT}`,
    accessTtl,
    refreshTtl: options.refreshTtl ?? 14 * 24 * 3600,
    idTokenTtl: options.idTokenTtl ?? 3600,
    state,
    mcpResource: `${origin}${MCP_OAUTH_PATH}`,
    tlsOrigin,
    ca: certs.ca,
  });
  api = createApi({ state, identity });

  info = {
    identityUrl: `${origin}${MOUNT}`,
    apiBaseUrl: `${origin}${API_PREFIX}/`,
    serverUrl: `${origin}/`,
    tlsIdentityUrl: `${tlsOrigin}${MOUNT}`,
    tlsApiBaseUrl: `${tlsOrigin}${API_PREFIX}/`,
    tlsServerUrl: `${tlsOrigin}/`,
    testUrl: `${origin}/_test/`,
    mcpClientMetadataUrl: `${tlsOrigin}${MCP_CLIENT_METADATA_PATH}`,
    clientId: CLIENT_ID,
    scope: SCOPE,
    accessTokenTtl: accessTtl,
    port,
    tlsPort,
    caFile: certs.caFile,
    certNames: certs.names,
  };
  ready();

  async function close() {
    const shut = (server) => new Promise((resolve) => server.close(() => resolve()));
    const closing = Promise.all([shut(httpServer), shut(tlsServer)]);
    for (const socket of sockets) socket.destroy();
    await closing;
    if (madeCerts) removeCertsDir(certsDir);
  }

  return { info, state, identity, close, httpServer, tlsServer };
}
