import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './helpers.mjs';
import { until } from '../../../tests/support/wait.mjs';

let service;
let api;
let server;
let test;
before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  server = `${service.info.serverUrl}v1.0`;
  test = service.info.testUrl;
});
after(() => service?.stop());
beforeEach(() => call(`${test}reset`, { method: 'POST' }));

const call = async (url, init = {}) => {
  const res = await fetch(url, { ...init, headers: { 'content-type': 'application/json', ...init.headers } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};
const post = (url, body) => call(url, { method: 'POST', body: JSON.stringify(body) });

describe('shell routes', () => {
  it('pages threads newest first with cursors, archived apart', async () => {
    const first = await call(`${api}/threads?limit=2`);
    assert.equal(first.status, 200);
    assert.equal(first.body.threads.length, 2);
    const second = await call(`${api}/threads?limit=2&cursor=${first.body.nextCursor}`);
    assert.equal(second.body.threads.length, 1);
    assert.equal(second.body.nextCursor, null);
    const all = [...first.body.threads, ...second.body.threads].map((t) => Date.parse(t.updatedAt));
    assert.deepEqual(all, [...all].sort((a, b) => b - a));
    assert.equal((await call(`${api}/threads?limit=500`)).body.error.code, 'invalid_request');
    assert.equal((await call(`${api}/threads?cursor=nope`)).status, 400);
  });

  it('creates, renames, pins, archives, reports status and deletes', async () => {
    const { body: { id } } = await post(`${api}/threads`, { title: 'Try it' });
    const patched = await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ title: ' Renamed ', pinned: true }) });
    assert.equal(patched.body.title, 'Renamed');
    assert.equal((await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ title: ' ' }) })).status, 400);
    const status = await post(`${api}/threads/status`, { ids: [id, 'missing'] });
    assert.deepEqual(status.body, { threads: [{ id, status: 'pending', title: 'Renamed' }] });
    assert.equal((await post(`${api}/threads/status`, { ids: Array(51).fill('x') })).status, 400);
    // A task the agent still works on cannot be deleted.
    const busy = await call(`${api}/threads/${id}`, { method: 'DELETE' });
    assert.equal(busy.status, 409);
    assert.equal(busy.body.error.code, 'agent_busy');
    await post(`${test}shell/threads/${id}`, { status: 'completed' });
    await call(`${api}/threads/${id}`, { method: 'PATCH', body: JSON.stringify({ archived: true }) });
    assert.deepEqual((await call(`${api}/threads?archived=true`)).body.threads.map((t) => t.id), [id]);
    assert.equal((await call(`${api}/threads/${id}`, { method: 'DELETE' })).status, 204);
    assert.equal((await call(`${api}/threads/${id}`)).body.error.message, 'Thread not found');
  });

  it('the profile is the answer\'s result, and the controls change it', async () => {
    const me = await call(`${server}/users/me`);
    assert.equal(me.body.result.id, 'dev-user');
    assert.equal(me.body.result.email, 'dev@vantorelle.example');
    assert.match(me.body.result.organizationId, /^[0-9a-f-]{36}$/);
    await post(`${test}shell/profile`, { organizationId: null });
    assert.equal((await call(`${server}/users/me`)).body.result.organizationId, null);
    await post(`${test}shell/profile`, { id: 'account-b' });
    assert.equal((await call(`${server}/users/me`)).body.result.id, 'account-b');
    const bad = await call(`${server}/users/me`, { headers: { authorization: 'Bearer not-a-token' } });
    assert.equal(bad.body.error, 'InvalidToken');
  });

  it('seeds 1,200 tasks that page in hundreds', async () => {
    assert.deepEqual((await post(`${test}shell/tasks`, { count: 1200 })).body, { count: 1200 });
    let cursor = null;
    let seen = 0;
    for (;;) {
      const { body } = await call(`${api}/threads?limit=100${cursor ? `&cursor=${cursor}` : ''}`);
      seen += body.threads.length;
      cursor = body.nextCursor;
      if (!cursor) break;
    }
    assert.equal(seen, 1200);
  });

  it('faults hit one route a given number of times', async () => {
    const set = await post(`${test}faults`, { 'threads.update': { status: 500, times: 1 }, 'threads.list': { kind: 'slow', delayMs: 300 } });
    assert.equal(set.status, 200);
    const failing = await call(`${api}/threads/th-welcome`, { method: 'PATCH', body: JSON.stringify({ pinned: true }) });
    assert.equal(failing.status, 500);
    assert.equal((await call(`${api}/threads/th-welcome`, { method: 'PATCH', body: JSON.stringify({ pinned: true }) })).status, 200);
    const started = Date.now();
    assert.equal((await call(`${api}/threads`)).status, 200);
    assert.ok(Date.now() - started >= 280);
    assert.equal((await post(`${test}faults`, { 'no.such': 500 })).status, 400);
  });
});

describe('screens rendezvous', () => {
  // The service's address is known once it runs (before the tests).
  let events;
  beforeEach(() => {
    events = `${test}screens/events`;
  });
  /** Posts `event` from the page; it must wait until the driver acks it. Resolves with the driver's view of it and the page's answer. */
  async function heldUntilAck(event) {
    let released = false;
    const held = post(events, event).then((answer) => {
      released = true;
      return answer;
    });
    const seen = await until(async () => (await call(`${events}?wait=20000`)).body, 'the page\'s event at the driver');
    assert.equal(seen.name, event.name);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(released, false);
    await post(`${test}screens/ack`, { id: seen.id });
    assert.equal((await held).status, 200);
    return seen;
  }

  it('a shot waits for the driver\'s ack; other events go straight through', async () => {
    assert.equal((await fetch(`${events}?wait=50`)).status, 204);
    await post(`${test}screens/plan`, { mode: 'shots' });
    assert.deepEqual((await call(`${test}screens/plan`)).body, { mode: 'shots' });
    const event = await heldUntilAck({ type: 'shot', name: 'sign-in' });
    assert.equal((await post(`${test}screens/ack`, { id: event.id })).status, 404);
    await post(events, { type: 'done', shots: 1 });
    assert.equal((await call(`${events}?wait=10`)).body.type, 'done');
  });

  it('any event marked "hold" waits for the driver\'s ack too', async () => {
    await heldUntilAck({ type: 'mark', name: 'run-1', hold: true });
  });

  it('described tasks replace the list', async () => {
    const put = await call(`${test}shell/threads`, { method: 'PUT', body: JSON.stringify({ threads: [{ title: 'A', minutesAgo: 3 }, { title: 'B', status: 'running' }] }) });
    assert.deepEqual(put.body, { count: 2 });
    const { body } = await call(`${api}/threads`);
    assert.deepEqual(body.threads.map((t) => [t.title, t.status]), [['B', 'running'], ['A', 'completed']]);
  });
});
