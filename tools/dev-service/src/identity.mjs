// The OpenID identity part: an oidc-provider instance mounted under /oidc with
// one public native client and a dev login that signs in a fixed user and
// grants consent without showing any page.

import { createPrivateKey, generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { request as httpsRequest } from 'node:https';
import Provider, { errors } from 'oidc-provider';
// The provider's own in-memory store, which it uses when given no adapter.
import MemoryAdapter from 'oidc-provider/lib/adapters/memory_adapter.js';

export const CLIENT_ID = 'vantorelle-desktop';
export const API_SCOPE = 'quarrytide.api';
export const SCOPE = `openid profile email offline_access ${API_SCOPE}`;
export const API_RESOURCE = 'urn:vantorelle:api';
export const MOUNT = '/oidc';
// The dev MCP server that signs in with OAuth (routes/mcp-oauth.mjs): its path and scope.
export const MCP_OAUTH_PATH = '/mcp/oauth';
export const MCP_SCOPE = 'mcp.tools';
// The client metadata document an MCP client may use as its client id (served over the TLS
// listener by routes/mcp-oauth.mjs), and the one loopback callback it lists.
export const MCP_CLIENT_METADATA_PATH = `${MCP_OAUTH_PATH}/client-metadata.json`;
export const MCP_CLIENT_METADATA_CALLBACK = 'http://127.0.0.1:53682/callback';
export const INTERACTION_PREFIX = `${MOUNT}/interaction/`;

export const DEV_USER = Object.freeze({
  sub: 'dev-user',
  name: 'Dev User',
  email: 'dev@vantorelle.example',
});

/** A new RS256 signing key as a JWK (with its private part). */
export function signingKey(modulusLength = 2048) {
  // Generated as text and read back: exporting the key object that generation itself made can
  // deadlock Node 20's main thread when a garbage collection during the export frees the
  // generation's job (both hold the key's lock), and the service then never gets ready.
  const { privateKey } = generateKeyPairSync('rsa', {
    modulusLength,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  return { ...createPrivateKey(privateKey).export({ format: 'jwk' }), kid: randomUUID(), alg: 'RS256', use: 'sig' };
}

// A client metadata document is small; one that is not is not read to its end.
const MAX_DOCUMENT_BYTES = 64 * 1024;

/**
 * A client metadata document of the service's own TLS listener (trusting its test CA), as client
 * metadata; undefined for anything that is not one (nothing else is fetched).
 */
function fetchMetadataDocument(clientId, tlsOrigin, ca) {
  let target;
  try {
    target = new URL(clientId);
  } catch {
    return Promise.resolve(undefined);
  }
  if (target.origin !== tlsOrigin || !clientId.startsWith(`${tlsOrigin}/`)) return Promise.resolve(undefined);
  return new Promise((resolve) => {
    const req = httpsRequest(target, { method: 'GET', headers: { accept: 'application/json' }, ca, timeout: 10_000 }, (res) => {
      const chunks = [];
      let size = 0;
      res.on('data', (chunk) => {
        size += chunk.length;
        if (size > MAX_DOCUMENT_BYTES) res.destroy();
        else chunks.push(chunk);
      });
      res.on('end', () => {
        if (res.statusCode !== 200) return resolve(undefined);
        let document;
        try {
          document = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          return resolve(undefined);
        }
        // The document names itself: a client id it does not name is not its client.
        if (document === null || typeof document !== 'object' || document.client_id !== clientId) return resolve(undefined);
        resolve({ ...document, client_id: clientId });
      });
      res.on('error', () => resolve(undefined));
      res.on('close', () => resolve(undefined));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(undefined));
    req.end();
  });
}

/**
 * The provider's store, in memory, where a client id that is the address of a client metadata
 * document of the service's own TLS listener finds that document as its client (clients that
 * registered themselves are found first).
 */
function storeWithMetadataDocuments(tlsOrigin, ca) {
  return class extends MemoryAdapter {
    async find(id) {
      const found = await super.find(id);
      if (found || this.model !== 'Client' || tlsOrigin === undefined) return found;
      return fetchMetadataDocument(id, tlsOrigin, ca);
    }
  };
}

/**
 * @param {{ issuer: string, accessTtl: number, refreshTtl: number, idTokenTtl: number,
 *           state: import('./state.mjs').TestState, mcpResource?: string,
 *           tlsOrigin?: string, ca?: Buffer }} options
 */
export function createIdentity({ issuer, accessTtl, refreshTtl, idTokenTtl, state, mcpResource, tlsOrigin, ca }) {
  const provider = new Provider(issuer, {
    clients: [{
      client_id: CLIENT_ID,
      client_name: 'Vantorelle desktop',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      // A native client's loopback redirect URIs match on any port.
      redirect_uris: ['http://127.0.0.1/callback', 'http://[::1]/callback'],
    }],
    jwks: { keys: [signingKey()] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    scopes: ['openid', 'profile', 'email', 'offline_access', API_SCOPE, MCP_SCOPE],
    claims: {
      openid: ['sub'],
      profile: ['name'],
      email: ['email', 'email_verified'],
    },
    // Put the profile and email claims into the ID token itself: the desktop
    // host reads the user from it and never calls userinfo.
    conformIdTokenClaims: false,
    pkce: { required: () => true },
    rotateRefreshToken: true,
    findAccount: async (_ctx, id) => {
      if (id !== DEV_USER.sub) return undefined;
      return {
        accountId: id,
        claims: async () => ({ ...DEV_USER, email_verified: true }),
      };
    },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      introspection: { enabled: true },
      // MCP clients register themselves (native clients with a loopback redirect), or name a
      // client metadata document as their client id: only documents of this service are taken
      // (the store below finds them).
      registration: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => API_RESOURCE,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, indicator) => {
          if (mcpResource !== undefined && indicator === mcpResource) {
            return { scope: MCP_SCOPE, audience: mcpResource, accessTokenTTL: accessTtl, accessTokenFormat: 'opaque' };
          }
          if (indicator !== API_RESOURCE) throw new errors.InvalidTarget();
          return {
            scope: API_SCOPE,
            audience: API_RESOURCE,
            accessTokenTTL: accessTtl,
            accessTokenFormat: 'opaque',
          };
        },
      },
    },
    interactions: {
      url: (_ctx, interaction) => `${INTERACTION_PREFIX}${interaction.uid}`,
    },
    adapter: storeWithMetadataDocuments(tlsOrigin, ca),
    ...(tlsOrigin !== undefined ? { discovery: { client_id_metadata_document_supported: true } } : {}),
    ttl: {
      AccessToken: accessTtl,
      AuthorizationCode: 300,
      IdToken: idTokenTtl,
      RefreshToken: refreshTtl,
      Interaction: 600,
      Session: 24 * 3600,
      Grant: Math.max(refreshTtl, 24 * 3600),
    },
    renderError: async (ctx, out) => {
      ctx.type = 'json';
      ctx.body = out;
    },
  });

  // What each revocation request did, for tests to check on this side: the client and the kinds
  // of token it revoked (none for a token the provider did not know).
  provider.use(async (ctx, next) => {
    await next();
    if (ctx.oidc?.route !== 'revocation') return;
    const kinds = ['RefreshToken', 'AccessToken'].filter((kind) => ctx.oidc.entities?.[kind]);
    state.revocations.push({ clientId: ctx.oidc.client?.clientId ?? null, revoked: kinds, status: ctx.status });
  });
  provider.on('grant.success', (ctx) => state.countGrant(ctx.oidc?.params?.grant_type, true));
  provider.on('grant.error', (ctx) => state.countGrant(ctx.oidc?.params?.grant_type, false));
  provider.on('server_error', (_ctx, err) => {
    process.stderr.write(`dev-service: identity server error: ${err?.stack ?? err}\n`);
  });

  const callback = provider.callback();
  const flows = new FlowCookies();

  /** Hands a request under /oidc to the provider, the mount prefix removed. */
  function handle(req, res) {
    flows.attach(req, res);
    const original = req.url;
    let inner = original.slice(MOUNT.length);
    if (inner === '' || inner.startsWith('?')) inner = `/${inner}`;
    inner = keepOfflineAccess(inner);
    req.originalUrl = MOUNT + inner;
    req.url = inner;
    return callback(req, res);
  }

  /**
   * The dev login: the login prompt signs in DEV_USER, the consent prompt
   * grants everything the client asked for. Each step ends in a 303 back to
   * the provider, so a plain HTTP client with a cookie jar reaches the
   * redirect to the client's /callback.
   */
  async function interaction(req, res) {
    flows.attach(req, res);
    try {
      const details = await provider.interactionDetails(req, res);
      const { prompt, params, session } = details;
      if (prompt.name === 'login') {
        await provider.interactionFinished(req, res, {
          login: { accountId: DEV_USER.sub, amr: ['pwd'] },
        }, { mergeWithLastSubmission: false });
        return;
      }
      if (prompt.name === 'consent') {
        const grant = details.grantId
          ? await provider.Grant.find(details.grantId)
          : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
        const missing = prompt.details;
        if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
        if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
        for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
          grant.addResourceScope(indicator, scopes.join(' '));
        }
        const grantId = await grant.save();
        await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
        return;
      }
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'unsupported_prompt', prompt: prompt.name }));
    } catch (err) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: err?.name ?? 'error', error_description: err?.message ?? String(err) }));
    }
  }

  /**
   * Looks up an access token issued by the provider. Returns the token's
   * record or undefined when unknown, expired or revoked.
   */
  async function findAccessToken(value) {
    if (!value) return undefined;
    try {
      return await provider.AccessToken.find(value);
    } catch {
      return undefined;
    }
  }

  return { provider, handle, interaction, findAccessToken };
}

/**
 * OpenID Connect drops offline_access from an authorization request unless it
 * also carries prompt=consent. Our dev login grants consent anyway, so a
 * request asking for offline_access without a prompt gets prompt=consent added
 * and the refresh token the desktop client relies on is issued.
 */
function keepOfflineAccess(path) {
  const q = path.indexOf('?');
  if (q < 0) return path;
  const route = path.slice(0, q);
  if (route !== '/auth') return path;
  const params = new URLSearchParams(path.slice(q + 1));
  const scopes = (params.get('scope') ?? '').split(' ');
  if (!scopes.includes('offline_access') || params.has('prompt')) return path;
  params.set('prompt', 'consent');
  return `${route}?${params.toString()}`;
}

const FLOW_PATH = new RegExp(`^${MOUNT}/(?:auth|interaction)/([A-Za-z0-9_-]+)$`);
const FLOW_TTL_MS = 10 * 60 * 1000;
const MAX_FLOWS = 1000;

/**
 * Lets an HTTP client without a cookie engine (libcurl with default options,
 * as the desktop host's end-to-end sign-in uses) complete the authorization
 * flow. The provider keeps each step's state in cookies; for a request to
 * /oidc/interaction/<uid> or /oidc/auth/<uid> that carries no cookies at all,
 * the cookies the provider set earlier in the same flow are supplied from
 * here, keyed by the interaction uid in the URL. Clients that do send cookies
 * are left alone.
 */
class FlowCookies {
  constructor() {
    /** @type {Map<string, { cookies: Map<string, string>, at: number }>} */
    this.byUid = new Map();
  }

  attach(req, res) {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const uid = FLOW_PATH.exec(path)?.[1];
    const flow = uid ? this.byUid.get(uid) : undefined;
    if (flow && !req.headers.cookie) {
      req.headers.cookie = [...flow.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
    }
    const before = flow?.cookies ?? new Map();
    res.once('finish', () => this.#record(res, before));
  }

  #record(res, before) {
    const location = res.getHeader('location');
    if (typeof location !== 'string') return;
    const next = FLOW_PATH.exec(new URL(location, 'http://127.0.0.1').pathname)?.[1];
    if (!next) return;
    const cookies = new Map(before);
    const setCookie = res.getHeader('set-cookie');
    for (const line of [].concat(setCookie ?? [])) {
      const [pair, ...attributes] = String(line).split(';').map((part) => part.trim());
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      const expired = value === '' || attributes.some((attribute) => {
        const [key, ...rest] = attribute.split('=');
        return key.toLowerCase() === 'expires' && Date.parse(rest.join('=')) <= Date.now();
      });
      if (expired) cookies.delete(name);
      else cookies.set(name, value);
    }
    this.byUid.delete(next);
    this.byUid.set(next, { cookies, at: Date.now() });
    this.#prune();
  }

  #prune() {
    const oldest = Date.now() - FLOW_TTL_MS;
    for (const [uid, flow] of this.byUid) {
      if (flow.at < oldest || this.byUid.size > MAX_FLOWS) this.byUid.delete(uid);
      else break;
    }
  }
}
