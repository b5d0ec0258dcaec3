// Test helpers: start the service as a child process, a cookie jar for
// fetch, PKCE values and the code flow as a browser with no UI would run it.

import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchDevService } from '../launch.mjs';

/** Starts server.mjs with `args`; resolves with the ready info, its standard error so far and a stop function. */
export async function startService(args = []) {
  const certs = mkdtempSync(join(tmpdir(), 'dev-service-test-'));
  const { child, info, stderr } = await launchDevService(['--port', '0', '--tls-port', '0', '--certs', certs, '--exit-with-stdin', ...args]).catch((error) => {
    rmSync(certs, { recursive: true, force: true });
    throw error;
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
    rmSync(certs, { recursive: true, force: true });
  };
  return { info, stop, child, certs, stderr };
}

export class CookieJar {
  constructor() {
    /** @type {Map<string, { value: string, path: string }>} key "path|name" */
    this.cookies = new Map();
  }

  store(url, response) {
    for (const line of response.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';').map((part) => part.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let expired = value === '';
      for (const attribute of attributes) {
        const [key, ...rest] = attribute.split('=');
        const attrValue = rest.join('=');
        if (key.toLowerCase() === 'path') path = attrValue || '/';
        if (key.toLowerCase() === 'expires' && Date.parse(attrValue) <= Date.now()) expired = true;
        if (key.toLowerCase() === 'max-age' && Number(attrValue) <= 0) expired = true;
      }
      const key = `${path}|${name}`;
      if (expired) this.cookies.delete(key);
      else this.cookies.set(key, { name, value, path });
    }
  }

  header(url) {
    const { pathname } = new URL(url);
    const matching = [...this.cookies.values()].filter(({ path }) => (
      pathname === path || pathname.startsWith(path.endsWith('/') ? path : `${path}/`)
    ));
    return matching.map(({ name, value }) => `${name}=${value}`).join('; ');
  }
}

export const base64url = (bytes) => Buffer.from(bytes).toString('base64url');

export function pkce() {
  const verifier = base64url(randomBytes(32));
  const challenge = base64url(createHash('sha256').update(verifier).digest());
  const state = base64url(randomBytes(24));
  return { verifier, challenge, state };
}

/**
 * Follows `url` with GETs and a cookie jar, like `curl -L -c jar -b jar`,
 * until a redirect leaves the service (the client's loopback /callback).
 * Returns the URL of that last redirect and the hops taken.
 */
export async function followToCallback(url, jar = new CookieJar(), maxHops = 12) {
  const hops = [];
  let current = url;
  for (let i = 0; i < maxHops; i += 1) {
    const cookie = jar.header(current);
    const response = await fetch(current, {
      redirect: 'manual',
      headers: cookie ? { cookie } : {},
    });
    jar.store(current, response);
    await response.arrayBuffer();
    hops.push({ url: current, status: response.status });
    const location = response.headers.get('location');
    if (!location) {
      throw new Error(`flow stopped at ${current} with ${response.status}`);
    }
    const next = new URL(location, current);
    if (next.pathname === '/callback') return { callback: next, hops, jar };
    current = next.href;
  }
  throw new Error(`too many redirects: ${hops.map((h) => h.url).join(' -> ')}`);
}

export function authorizationUrl(info, { redirectUri, challenge, state, scope = info.scope }) {
  const url = new URL(`${info.identityUrl}/auth`);
  url.searchParams.append('client_id', info.clientId);
  url.searchParams.append('response_type', 'code');
  url.searchParams.append('redirect_uri', redirectUri);
  url.searchParams.append('scope', scope);
  url.searchParams.append('state', state);
  if (challenge) {
    url.searchParams.append('code_challenge', challenge);
    url.searchParams.append('code_challenge_method', 'S256');
  }
  return url.href;
}

export async function discover(info) {
  const response = await fetch(`${info.identityUrl}/.well-known/openid-configuration`, {
    headers: { accept: 'application/json' },
  });
  if (!response.ok) throw new Error(`discovery failed: ${response.status}`);
  return response.json();
}

export async function postForm(url, pairs) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { accept: 'application/json', 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(pairs).toString(),
  });
  const text = await response.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: response.status, json, text };
}

export function idTokenClaims(idToken) {
  return JSON.parse(Buffer.from(idToken.split('.')[1], 'base64url').toString('utf8'));
}

/** Runs the whole sign-in: authorization with PKCE, dev login, token request. */
export async function signIn(info, { port = 45000 + Math.floor(Math.random() * 1000) } = {}) {
  const endpoints = await discover(info);
  const { verifier, challenge, state } = pkce();
  const redirectUri = `http://127.0.0.1:${port}/callback`;
  const { callback } = await followToCallback(authorizationUrl(info, { redirectUri, challenge, state }));
  const code = callback.searchParams.get('code');
  const tokens = await postForm(endpoints.token_endpoint, [
    ['grant_type', 'authorization_code'],
    ['code', code],
    ['redirect_uri', redirectUri],
    ['client_id', info.clientId],
    ['code_verifier', verifier],
  ]);
  return { endpoints, callback, state, tokens, redirectUri, verifier };
}
