import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  authorizationUrl, discover, followToCallback, idTokenClaims, pkce, postForm, signIn, startService,
} from './helpers.mjs';

describe('identity', () => {
  let service;
  let info;

  before(async () => {
    service = await startService(['--access-ttl', '120']);
    info = service.info;
  });
  after(async () => service?.stop());

  test('the ready line names every URL on 127.0.0.1', () => {
    assert.match(info.identityUrl, /^http:\/\/127\.0\.0\.1:\d+\/oidc$/);
    assert.match(info.apiBaseUrl, /^http:\/\/127\.0\.0\.1:\d+\/vantorelle-api\/$/);
    assert.match(info.serverUrl, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.match(info.tlsApiBaseUrl, /^https:\/\/127\.0\.0\.1:\d+\/vantorelle-api\/$/);
    assert.equal(info.clientId, 'vantorelle-desktop');
    assert.equal(info.scope, 'openid profile email offline_access quarrytide.api');
  });

  test('starts without a warning from its libraries on the Node the README names', () => {
    assert.equal(service.stderr(), '');
  });

  test('discovery lists the endpoints the desktop client uses', async () => {
    const doc = await discover(info);
    assert.equal(doc.issuer, info.identityUrl);
    assert.equal(doc.authorization_endpoint, `${info.identityUrl}/auth`);
    assert.equal(doc.token_endpoint, `${info.identityUrl}/token`);
    assert.equal(doc.revocation_endpoint, `${info.identityUrl}/token/revocation`);
    assert.deepEqual(doc.code_challenge_methods_supported, ['S256']);
  });

  test('code flow with PKCE ends at the loopback callback and yields tokens for the dev user', async () => {
    const { verifier, challenge, state } = pkce();
    const redirectUri = 'http://127.0.0.1:49321/callback';
    const { callback, hops } = await followToCallback(authorizationUrl(info, { redirectUri, challenge, state }));
    assert.ok(hops.some((hop) => hop.url.includes('/oidc/interaction/')), 'went through the dev login');
    assert.equal(callback.origin, 'http://127.0.0.1:49321');
    assert.equal(callback.searchParams.get('state'), state);
    const code = callback.searchParams.get('code');
    assert.ok(code);

    const doc = await discover(info);
    const { status, json } = await postForm(doc.token_endpoint, [
      ['grant_type', 'authorization_code'],
      ['code', code],
      ['redirect_uri', redirectUri],
      ['client_id', info.clientId],
      ['code_verifier', verifier],
    ]);
    assert.equal(status, 200);
    assert.equal(json.token_type, 'Bearer');
    assert.equal(json.expires_in, 120);
    assert.ok(json.access_token);
    assert.ok(json.refresh_token, 'offline_access gives a refresh token');
    const claims = idTokenClaims(json.id_token);
    assert.equal(claims.sub, 'dev-user');
    assert.equal(claims.name, 'Dev User');
    assert.equal(claims.email, 'dev@vantorelle.example');
    assert.equal(claims.aud, 'vantorelle-desktop');

    const me = await fetch(`${info.apiBaseUrl}me`, { headers: { authorization: `Bearer ${json.access_token}` } });
    assert.equal(me.status, 200);
    assert.deepEqual(
      (({ sub, name, email }) => ({ sub, name, email }))(await me.json()),
      { sub: 'dev-user', name: 'Dev User', email: 'dev@vantorelle.example' },
    );

    // A code is good for one exchange only.
    const again = await postForm(doc.token_endpoint, [
      ['grant_type', 'authorization_code'],
      ['code', code],
      ['redirect_uri', redirectUri],
      ['client_id', info.clientId],
      ['code_verifier', verifier],
    ]);
    assert.equal(again.status, 400);
    assert.equal(again.json.error, 'invalid_grant');
  });

  test('a client without a cookie engine also reaches the callback', async () => {
    const { challenge, state } = pkce();
    const redirectUri = 'http://127.0.0.1:49324/callback';
    let current = authorizationUrl(info, { redirectUri, challenge, state });
    let callback;
    for (let hop = 0; hop < 12 && !callback; hop += 1) {
      const response = await fetch(current, { redirect: 'manual' });
      await response.arrayBuffer();
      const next = new URL(response.headers.get('location') ?? assert.fail(`stopped with ${response.status}`), current);
      if (next.pathname === '/callback') callback = next;
      current = next.href;
    }
    assert.ok(callback, 'reached the callback');
    assert.equal(callback.searchParams.get('state'), state);
    assert.ok(callback.searchParams.get('code'));
  });

  test('a wrong code verifier is refused', async () => {
    const { challenge, state } = pkce();
    const redirectUri = 'http://127.0.0.1:49322/callback';
    const { callback } = await followToCallback(authorizationUrl(info, { redirectUri, challenge, state }));
    const doc = await discover(info);
    const { status, json } = await postForm(doc.token_endpoint, [
      ['grant_type', 'authorization_code'],
      ['code', callback.searchParams.get('code')],
      ['redirect_uri', redirectUri],
      ['client_id', info.clientId],
      ['code_verifier', pkce().verifier],
    ]);
    assert.equal(status, 400);
    assert.equal(json.error, 'invalid_grant');
  });

  test('an authorization request without PKCE is sent back with an error', async () => {
    const { state } = pkce();
    const redirectUri = 'http://127.0.0.1:49323/callback';
    const { callback } = await followToCallback(authorizationUrl(info, { redirectUri, state }));
    assert.equal(callback.searchParams.get('error'), 'invalid_request');
    assert.equal(callback.searchParams.get('code'), null);
  });

  test('refresh rotates the refresh token; a replayed one is refused and ends the family', async () => {
    const { endpoints, tokens } = await signIn(info);
    const first = tokens.json;
    const refresh = (token) => postForm(endpoints.token_endpoint, [
      ['grant_type', 'refresh_token'],
      ['refresh_token', token],
      ['client_id', info.clientId],
    ]);

    const second = await refresh(first.refresh_token);
    assert.equal(second.status, 200);
    assert.notEqual(second.json.refresh_token, first.refresh_token);
    assert.notEqual(second.json.access_token, first.access_token);
    assert.equal(idTokenClaims(second.json.id_token).sub, 'dev-user');

    const replay = await refresh(first.refresh_token);
    assert.equal(replay.status, 400);
    assert.equal(replay.json.error, 'invalid_grant');

    // The replay revoked the whole grant: the rotated token is dead too.
    const afterReplay = await refresh(second.json.refresh_token);
    assert.equal(afterReplay.status, 400);
    assert.equal(afterReplay.json.error, 'invalid_grant');
    const me = await fetch(`${info.apiBaseUrl}me`, { headers: { authorization: `Bearer ${second.json.access_token}` } });
    assert.equal(me.status, 401);
  });

  test('revocation of the refresh token makes it unusable', async () => {
    const { endpoints, tokens } = await signIn(info);
    const revoked = await postForm(endpoints.revocation_endpoint, [
      ['token', tokens.json.refresh_token],
      ['token_type_hint', 'refresh_token'],
      ['client_id', info.clientId],
    ]);
    assert.equal(revoked.status, 200);
    const refreshed = await postForm(endpoints.token_endpoint, [
      ['grant_type', 'refresh_token'],
      ['refresh_token', tokens.json.refresh_token],
      ['client_id', info.clientId],
    ]);
    assert.equal(refreshed.status, 400);
    assert.equal(refreshed.json.error, 'invalid_grant');
  });

  test('redirect URIs other than loopback /callback are refused', async () => {
    const { challenge, state } = pkce();
    const url = authorizationUrl(info, { redirectUri: 'http://example.com:1234/callback', challenge, state });
    const response = await fetch(url, { redirect: 'manual' });
    assert.equal(response.status, 400);
    const body = await response.json();
    assert.equal(body.error, 'invalid_redirect_uri');
  });
});
