import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './helpers.mjs';

let service;
let api;
let server;
before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  server = `${service.info.serverUrl}v1.0`;
});
after(() => service?.stop());

const call = async (url, init = {}) => {
  const res = await fetch(url, { ...init, headers: { 'content-type': 'application/json', ...init.headers } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};

describe('service API routes', () => {
  it('pages threads newest first with cursors', async () => {
    const first = await call(`${api}/threads?limit=2`);
    assert.equal(first.status, 200);
    assert.equal(first.body.threads.length, 2);
    assert.ok(first.body.nextCursor);
    const second = await call(`${api}/threads?limit=2&cursor=${first.body.nextCursor}`);
    assert.equal(second.body.threads.length, 1);
    assert.equal(second.body.nextCursor, null);
    const all = [...first.body.threads, ...second.body.threads].map((t) => Date.parse(t.updatedAt));
    assert.deepEqual(all, [...all].sort((a, b) => b - a));
  });

  it('refuses a bad limit and a bad cursor with an error body', async () => {
    const big = await call(`${api}/threads?limit=500`);
    assert.equal(big.status, 400);
    assert.equal(big.body.error.code, 'invalid_request');
    assert.equal((await call(`${api}/threads?cursor=nope`)).status, 400);
  });

  it('creates, patches, archives, reports status and deletes a thread', async () => {
    const created = await call(`${api}/threads`, { method: 'POST', body: JSON.stringify({ title: 'Try it' }) });
    assert.equal(created.status, 201);
    const { id } = created.body;
    const patched = await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ title: ' Renamed ', pinned: true }) });
    assert.equal(patched.body.title, 'Renamed');
    assert.equal((await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ title: ' ' }) })).status, 400);
    const status = await call(`${api}/threads/status`, { method: 'POST', body: JSON.stringify({ ids: [id, 'missing'] }) });
    assert.deepEqual(status.body, { threads: [{ id, status: 'pending', title: 'Renamed' }] });
    const tooMany = await call(`${api}/threads/status`, { method: 'POST', body: JSON.stringify({ ids: Array(51).fill('x') }) });
    assert.equal(tooMany.status, 400);
    await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ archived: true }) });
    const archived = await call(`${api}/threads?archived=true`);
    assert.deepEqual(archived.body.threads.map((t) => t.id), [id]);
    assert.equal((await call(`${api}/threads/${id}`, { method: 'DELETE' })).status, 204);
    const gone = await call(`${api}/threads/${id}`);
    assert.equal(gone.status, 404);
    assert.equal(gone.body.error.message, 'Thread not found');
  });

  it('environments: filters, secrets, builds and logs', async () => {
    const ready = await call(`${api}/environments?status=ready&q=node`);
    assert.deepEqual(ready.body.environments.map((e) => e.id), ['env-node']);
    const mine = await call(`${api}/environments?mine=true`);
    assert.deepEqual(mine.body.environments.map((e) => e.id), ['env-node']);
    assert.equal((await call(`${api}/environments`, { method: 'POST', body: '{}' })).status, 400);
    assert.equal((await call(`${api}/environments/env-node/secrets/API_KEY`, { method: 'PUT', body: JSON.stringify({ value: 'v' }) })).status, 200);
    assert.equal((await call(`${api}/environments/env-node/secrets/API%20KEY`, { method: 'PUT', body: JSON.stringify({ value: 'v' }) })).status, 400);
    assert.deepEqual((await call(`${api}/environments/env-node`)).body.secretNames, ['NPM_TOKEN', 'API_KEY']);
    assert.equal((await call(`${api}/environments/env-node/build`, { method: 'POST', body: '{}' })).status, 202);
    const logs = await call(`${api}/environments/env-node/build/logs?since=0`);
    assert.equal(logs.body.lines.length, 1);
    assert.equal((await call(`${api}/environments/none`)).status, 404);
  });

  it('server routes and token checks', async () => {
    assert.equal((await call(`${server}/users/me`)).body.email, 'dev@vantorelle.example');
    const teams = await call(`${server}/organizations/o1/teams?filter=we`);
    assert.deepEqual(teams.body, { result: [{ id: 'team-web', name: 'Web' }], count: 1 });
    const bad = await call(`${api}/threads`, { headers: { authorization: 'Bearer not-a-token' } });
    assert.equal(bad.status, 401);
    assert.equal(bad.body.error, 'InvalidToken');
  });

  it('leaves the existing test routes alone', async () => {
    assert.equal((await call(`${service.info.apiBaseUrl}echo`)).status, 200);
  });
});
