import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { get as httpsGet } from 'node:https';
import { after, before, describe, test } from 'node:test';

import { discover, followToCallback, pkce, postForm, startService } from './helpers.mjs';

/** GET over https, trusting the service's own test CA. */
function getTrusted(url, ca) {
  return new Promise((resolve, reject) => {
    httpsGet(url, { ca }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject);
  });
}

describe('the MCP server that signs in with OAuth', () => {
  let service;
  let info;
  let ca;

  before(async () => {
    service = await startService();
    info = service.info;
    ca = readFileSync(info.caFile);
  });
  after(async () => service?.stop());

  test('its client metadata document is served over https only, naming its own URL as client id', async () => {
    assert.match(info.mcpClientMetadataUrl, /^https:\/\/127\.0\.0\.1:\d+\/mcp\/oauth\/client-metadata\.json$/);
    const served = await getTrusted(info.mcpClientMetadataUrl, ca);
    assert.equal(served.status, 200);
    const document = JSON.parse(served.body);
    assert.equal(document.client_id, info.mcpClientMetadataUrl);
    assert.deepEqual(document.redirect_uris, ['http://127.0.0.1:53682/callback']);
    assert.equal(document.token_endpoint_auth_method, 'none');
    const plain = await fetch(`${info.serverUrl}mcp/oauth/client-metadata.json`);
    assert.equal(plain.status, 404);
    assert.equal((await discover(info)).client_id_metadata_document_supported, true);
  });

  test('the provider takes the document as a client, and records what a revocation revoked', async () => {
    const endpoints = await discover(info);
    const clientId = info.mcpClientMetadataUrl;
    const redirectUri = 'http://127.0.0.1:53682/callback';
    const resource = `${info.serverUrl}mcp/oauth`;
    const { verifier, challenge, state } = pkce();
    const authorize = new URL(endpoints.authorization_endpoint);
    for (const [k, v] of Object.entries({
      client_id: clientId, response_type: 'code', redirect_uri: redirectUri, scope: 'mcp.tools offline_access',
      state, code_challenge: challenge, code_challenge_method: 'S256', resource,
    })) authorize.searchParams.append(k, v);
    const { callback } = await followToCallback(authorize.href);
    assert.equal(callback.searchParams.get('state'), state);
    const tokens = await postForm(endpoints.token_endpoint, [
      ['grant_type', 'authorization_code'], ['code', callback.searchParams.get('code')], ['redirect_uri', redirectUri],
      ['client_id', clientId], ['code_verifier', verifier], ['resource', resource],
    ]);
    assert.equal(tokens.status, 200, tokens.text);
    const served = await fetch(resource, {
      method: 'POST',
      headers: { authorization: `Bearer ${tokens.json.access_token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: {} }),
    });
    assert.equal(served.status, 200);

    const revoked = await postForm(endpoints.revocation_endpoint, [
      ['token', tokens.json.refresh_token], ['token_type_hint', 'refresh_token'], ['client_id', clientId],
    ]);
    assert.equal(revoked.status, 200);
    const seen = await (await fetch(`${info.testUrl}identity/revocations`)).json();
    assert.deepEqual(seen.revocations.at(-1), { clientId, revoked: ['RefreshToken'], status: 200 });
    const refused = await fetch(resource, {
      method: 'POST',
      headers: { authorization: `Bearer ${tokens.json.access_token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} }),
    });
    assert.equal(refused.status, 401, 'revoking the refresh token ends the grant, its access token with it');
  });

  test('a document of another site is not fetched', async () => {
    const endpoints = await discover(info);
    const { challenge, state } = pkce();
    const authorize = new URL(endpoints.authorization_endpoint);
    for (const [k, v] of Object.entries({
      client_id: 'https://client.example/metadata.json', response_type: 'code', redirect_uri: 'http://127.0.0.1:53682/callback',
      scope: 'mcp.tools', state, code_challenge: challenge, code_challenge_method: 'S256',
    })) authorize.searchParams.append(k, v);
    const response = await fetch(authorize.href, { redirect: 'manual' });
    assert.equal(response.status, 400);
    assert.equal((await response.json()).error, 'invalid_client');
  });

  test('its event-stream variant asks for the same sign-in', async () => {
    const response = await fetch(`${info.serverUrl}mcp/oauth/sse`, { headers: { accept: 'text/event-stream' } });
    assert.equal(response.status, 401);
    assert.match(response.headers.get('www-authenticate'), /resource_metadata="[^"]+\/\.well-known\/oauth-protected-resource\/mcp\/oauth"/);
  });
});
