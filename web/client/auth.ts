// How requests prove who sends them: signed with an API key, a bearer token,
// or the browser's cookies (the desktop application's way: the host's fetch
// proxy attaches the user's token).

import { base64ToBytes, bytesToBase64 } from './bytes';
import { ConfigurationError } from './errors';

export type BearerToken = string | (() => string | Promise<string>);

export type AuthDescription =
  | { kind: 'apiKey'; clientId: string; secret: string }
  | { kind: 'bearer'; token: BearerToken }
  | { kind: 'cookie' };

export interface SignableRequest {
  method: string;
  url: URL;
  body: string | Uint8Array;
}

export interface Authenticator {
  readonly kind: AuthDescription['kind'];
  /** "include" in cookie mode. */
  readonly credentials?: RequestCredentials;
  headers(request: SignableRequest): Promise<Record<string, string>>;
}

type Environment = Record<string, string | undefined>;

function processEnvironment(): Environment {
  const process = (globalThis as { process?: { env?: Environment } }).process;
  return process?.env ?? {};
}

/**
 * The description to use: the one given, else an API key or a token from the
 * environment, else cookies (always so in the page, which has no environment).
 */
export function resolveAuth(description?: AuthDescription, env: Environment = processEnvironment()): AuthDescription {
  if (description) return description;
  const clientId = env.VANTORELLE_CLIENT_ID;
  const secret = env.VANTORELLE_CLIENT_SECRET;
  if (clientId && secret) return { kind: 'apiKey', clientId, secret };
  const token = env.VANTORELLE_TOKEN;
  if (token) return { kind: 'bearer', token };
  return { kind: 'cookie' };
}

/** A clock in milliseconds that never repeats or goes back. */
export function monotonicClock(now: () => number = Date.now): () => number {
  let last = -Infinity;
  return () => {
    last = Math.max(now(), last + 1);
    return last;
  };
}

/**
 * The query string in canonical form: pairs split at "&", empty ones dropped,
 * sorted by their key (stably, so equal keys keep their order), each pair as
 * written.
 */
export function canonicalQuery(search: string): string {
  const query = search.startsWith('?') ? search.slice(1) : search;
  const keyOf = (pair: string) => {
    const at = pair.indexOf('=');
    return at < 0 ? pair : pair.slice(0, at);
  };
  return query
    .split('&')
    .filter((pair) => pair !== '')
    .map((pair, index) => ({ pair, key: keyOf(pair), index }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : a.index - b.index))
    .map((entry) => entry.pair)
    .join('&');
}

export function decodeBase64Url(text: string): Uint8Array {
  const standard = text.replaceAll('-', '+').replaceAll('_', '/');
  return base64ToBytes(standard + '='.repeat((4 - (standard.length % 4)) % 4));
}

export function encodeBase64Url(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

const hex = (bytes: ArrayBuffer) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
const encoder = new TextEncoder();
const asBytes = (body: string | Uint8Array): Uint8Array<ArrayBuffer> =>
  typeof body === 'string' ? encoder.encode(body) : new Uint8Array(body);

/** The text an API-key signature covers. */
export async function canonicalRequest(request: SignableRequest, timestamp: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', asBytes(request.body));
  return [request.method.toUpperCase(), request.url.pathname.toLowerCase(), canonicalQuery(request.url.search), timestamp, hex(digest)].join(
    '\n',
  );
}

export function createAuthenticator(description: AuthDescription, clock: () => number = monotonicClock()): Authenticator {
  switch (description.kind) {
    case 'cookie':
      return { kind: 'cookie', credentials: 'include', headers: () => Promise.resolve({}) };
    case 'bearer': {
      const { token } = description;
      return {
        kind: 'bearer',
        async headers() {
          const value = typeof token === 'function' ? await token() : token;
          return { Authorization: `Bearer ${value}` };
        },
      };
    }
    case 'apiKey': {
      const { clientId, secret } = description;
      let key: Promise<CryptoKey> | null = null;
      const signingKey = () => {
        key ??= Promise.resolve()
          .then(() => decodeBase64Url(secret))
          .catch(() => {
            throw new ConfigurationError('The API key secret is not base64url text');
          })
          .then((raw) => crypto.subtle.importKey('raw', new Uint8Array(raw), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']));
        return key;
      };
      return {
        kind: 'apiKey',
        async headers(request) {
          const timestamp = new Date(clock()).toISOString();
          const canonical = await canonicalRequest(request, timestamp);
          const signature = await crypto.subtle.sign('HMAC', await signingKey(), encoder.encode(canonical));
          return {
            'X-Api-Key-Id': clientId,
            'X-Api-Timestamp': timestamp,
            'X-Api-Signature': encodeBase64Url(new Uint8Array(signature)),
          };
        },
      };
    }
  }
}
