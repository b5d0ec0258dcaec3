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
