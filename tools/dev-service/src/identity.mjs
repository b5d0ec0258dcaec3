// The OpenID identity part: an oidc-provider instance mounted under /oidc with
// one public native client and a dev login that signs in a fixed user and
// grants consent without showing any page.

import { createPrivateKey, generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { request as httpsRequest } from 'node:https';
import Provider, { errors } from 'oidc-provider';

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

/**
 * The provider's outgoing requests (client metadata documents): those to the service's own TLS
 * listener trust its test CA; nothing else is fetched.
 */
function ownFetch(tlsOrigin, ca) {
  return (url, options) => new Promise((resolve, reject) => {
    const target = new URL(url);
    if (target.origin !== tlsOrigin) {
      reject(new Error(`the dev identity provider fetches only from ${tlsOrigin}`));
      return;
    }
    const headers = Object.fromEntries(new Headers(options?.headers ?? {}));
    const req = httpsRequest(target, { method: options?.method ?? 'GET', headers, ca, signal: options?.signal }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const responseHeaders = new Headers();
        for (const [name, value] of Object.entries(res.headers)) {
          for (const one of [].concat(value ?? [])) responseHeaders.append(name, String(one));
        }
        resolve(new Response(Buffer.concat(chunks), { status: res.statusCode ?? 500, headers: responseHeaders }));
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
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
      // client metadata document as their client id: only documents of this service are taken.
      registration: { enabled: true },
      clientIdMetadataDocument: {
        enabled: tlsOrigin !== undefined,
        ack: 'draft-02',
        allowFetch: async (_ctx, clientId) => tlsOrigin !== undefined && clientId.startsWith(`${tlsOrigin}/`),
      },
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
    ...(tlsOrigin !== undefined ? { fetch: ownFetch(tlsOrigin, ca) } : {}),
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
