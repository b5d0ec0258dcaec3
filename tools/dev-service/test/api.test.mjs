import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { signIn, startService } from './helpers.mjs';

/** One request over an HTTP/2 connection trusting the test CA. */
function h2Request(session, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path, ...headers });
    const chunks = [];
    let head;
    stream.on('response', (h) => { head = h; });
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve({ head, body: Buffer.concat(chunks) }));
    stream.on('error', reject);
    stream.end(body);
  });
}

describe('api', () => {
  let service;
  let info;

  before(async () => {
    service = await startService();
    info = service.info;
  });
  after(async () => service?.stop());

  test('echo returns method, headers in order and body', async () => {
    const headers = new Headers();
    headers.append('x-one', 'a');
    headers.append('x-two', 'b');
    const response = await fetch(`${info.apiBaseUrl}echo?q=1`, { method: 'PUT', headers, body: 'payload' });
    assert.equal(response.status, 200);
    const echo = await response.json();
    assert.equal(echo.method, 'PUT');
    assert.equal(echo.path, '/vantorelle-api/echo');
    assert.equal(echo.query, '?q=1');
    assert.equal(echo.body, 'payload');
    assert.equal(echo.bodyBase64, Buffer.from('payload').toString('base64'));
    const names = echo.headers.map(([name]) => name);
    assert.ok(names.indexOf('x-one') < names.indexOf('x-two'));
  });

  test('the same routes answer at the server root', async () => {
    const response = await fetch(`${info.serverUrl}status/204`);
    assert.equal(response.status, 204);
  });

  test('status returns the code, redirects carry a location', async () => {
    const teapot = await fetch(`${info.apiBaseUrl}status/418`);
    assert.equal(teapot.status, 418);
    const redirect = await fetch(`${info.apiBaseUrl}status/302?location=/elsewhere`, { redirect: 'manual' });
    assert.equal(redirect.status, 302);
    assert.equal(redirect.headers.get('location'), '/elsewhere');
  });

  test('stream sends the asked number of bytes', async () => {
    const response = await fetch(`${info.apiBaseUrl}stream?chunks=5&size=1000&interval=5`);
    const bytes = Buffer.from(await response.arrayBuffer());
    assert.equal(bytes.length, 5000);
    assert.equal(bytes[0], 0x61);
    assert.equal(bytes[4999], 0x65);
  });

  test('server-sent events arrive and the stream ends', async () => {
    const response = await fetch(`${info.apiBaseUrl}sse?count=3&interval=5`);
    assert.match(response.headers.get('content-type'), /^text\/event-stream/);
    const text = await response.text();
    assert.equal(text.match(/^data: /gm).length, 3);
  });

  test('/me needs a bearer token from the provider', async () => {
    const anonymous = await fetch(`${info.apiBaseUrl}me`);
    assert.equal(anonymous.status, 401);
    const made_up = await fetch(`${info.apiBaseUrl}me`, { headers: { authorization: 'Bearer nope' } });
    assert.equal(made_up.status, 401);
    const { tokens } = await signIn(info);
    const me = await fetch(`${info.apiBaseUrl}me`, { headers: { authorization: `Bearer ${tokens.json.access_token}` } });
    assert.equal(me.status, 200);
    assert.equal((await me.json()).sub, 'dev-user');
  });

  test('unauthorized-once refuses the first call for a key, then lets calls through', async () => {
    const first = await fetch(`${info.apiBaseUrl}unauthorized-once?key=t1`);
    assert.equal(first.status, 401);
    const second = await fetch(`${info.apiBaseUrl}unauthorized-once?key=t1`);
    assert.equal(second.status, 200);
  });

  test('HTTPS speaks HTTP/2 and multiplexes event streams on one connection', async () => {
    const ca = readFileSync(info.caFile);
    const session = http2.connect(info.tlsServerUrl, { ca });
    try {
      const echo = await h2Request(session, '/vantorelle-api/echo', { method: 'POST', body: 'h2' });
      assert.equal(echo.head[':status'], 200);
      const parsed = JSON.parse(echo.body.toString());
      assert.equal(parsed.httpVersion, '2.0');
      assert.equal(parsed.body, 'h2');

      const streams = await Promise.all(Array.from({ length: 200 }, () => (
        h2Request(session, '/vantorelle-api/sse?count=2&interval=20')
      )));
      for (const { head, body } of streams) {
        assert.equal(head[':status'], 200);
        assert.equal(body.toString().match(/^data: /gm).length, 2);
      }
    } finally {
      session.close();
    }
  });

  test('crash-report envelopes are stored and read back', async () => {
    const envelope = '{"dsn":"https://key@crash.localhost/7"}\n{"type":"event"}\n{}';
    const response = await fetch(`${info.serverUrl}api/7/envelope/?sentry_key=key`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-sentry-envelope' },
      body: envelope,
    });
    assert.equal(response.status, 200);
    const { envelopes } = await (await fetch(`${info.testUrl}envelopes`)).json();
    const last = envelopes.at(-1);
    assert.equal(last.project, '7');
    assert.equal(last.sentryKey, 'key');
    assert.equal(last.contentType, 'application/x-sentry-envelope');
    assert.equal(last.body, envelope);
  });

  test('faults are injected and reset', async () => {
    const set = await fetch(`${info.testUrl}faults`, {
      method: 'POST',
      body: JSON.stringify({ discovery: '500', token: 'malformed', envelope: '429' }),
    });
    assert.equal(set.status, 200);
    const discovery = await fetch(`${info.identityUrl}/.well-known/openid-configuration`);
    assert.equal(discovery.status, 500);
    const token = await fetch(`${info.identityUrl}/token`, { method: 'POST', body: 'grant_type=x' });
    assert.equal(token.status, 200);
    await assert.rejects(token.json(), SyntaxError);
    const envelope = await fetch(`${info.serverUrl}api/1/envelope/`, { method: 'POST', body: '{}' });
    assert.equal(envelope.status, 429);

    const once = await fetch(`${info.testUrl}faults`, {
      method: 'POST',
      body: JSON.stringify({ token: { status: 400, body: { error: 'invalid_client' }, times: 1 } }),
    });
    assert.equal(once.status, 200);
    const refused = await fetch(`${info.identityUrl}/token`, { method: 'POST', body: 'grant_type=x' });
    assert.equal(refused.status, 400);
    assert.equal((await refused.json()).error, 'invalid_client');
    const passed = await fetch(`${info.identityUrl}/token`, { method: 'POST', body: 'grant_type=x' });
    assert.equal((await passed.json()).error, 'invalid_request', 'the provider answers again');

    await fetch(`${info.testUrl}faults`, { method: 'POST', body: JSON.stringify({ api: { status: 503, times: 1 } }) });
    assert.equal((await fetch(`${info.apiBaseUrl}echo`)).status, 503);
    assert.equal((await fetch(`${info.apiBaseUrl}echo`)).status, 200);

    const bad = await fetch(`${info.testUrl}faults`, { method: 'POST', body: JSON.stringify({ nothing: '500' }) });
    assert.equal(bad.status, 400);

    assert.equal((await fetch(`${info.testUrl}reset`, { method: 'POST' })).status, 200);
    assert.equal((await fetch(`${info.identityUrl}/.well-known/openid-configuration`)).status, 200);
    assert.deepEqual((await (await fetch(`${info.testUrl}envelopes`)).json()).envelopes, []);
  });
});
