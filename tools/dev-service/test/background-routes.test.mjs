import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './helpers.mjs';

let service;
let api;
let test;
before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  test = service.info.testUrl;
});
after(() => service?.stop());
beforeEach(() => call(`${test}reset`, { method: 'POST' }));

const call = async (url, init = {}) => {
  const res = await fetch(url, { ...init, headers: { 'content-type': 'application/json', ...init.headers } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};
const post = (url, body = {}) => call(url, { method: 'POST', body: JSON.stringify(body) });

describe('background routes', () => {
  it('lists a thread\'s background work by start time, and nothing for another thread', async () => {
    const { status, body } = await call(`${api}/threads/th-fix-login/tasks`);
    assert.equal(status, 200);
    assert.deepEqual(body.tasks.map((t) => t.id), ['bg-lint', 'bg-dev-server', 'bg-review']);
    assert.equal(body.tasks[0].output, undefined);
    assert.deepEqual((await call(`${api}/threads/th-welcome/tasks`)).body, { tasks: [] });
    // The thread's own routes stay the shell's.
    assert.equal((await call(`${api}/threads/th-fix-login`)).body.id, 'th-fix-login');
  });

  it('reads a running command\'s output, the last characters when asked for fewer', async () => {
    const full = (await call(`${api}/threads/th-fix-login/tasks/bg-dev-server/output`)).body;
    assert.equal(full.available, true);
    assert.equal(full.truncated, false);
    assert.match(full.text, /^> web@1.0.0 dev/);
    const tail = (await call(`${api}/threads/th-fix-login/tasks/bg-dev-server/output?maxChars=10`)).body;
    assert.equal(tail.text, full.text.slice(-10));
    assert.equal(tail.truncated, true);
    const subagent = (await call(`${api}/threads/th-fix-login/tasks/bg-review/output`)).body;
    assert.equal(subagent.available, false);
    assert.equal((await call(`${api}/threads/th-fix-login/tasks/nope/output`)).status, 404);
  });

  it('stops an active task once; a second stop is a conflict', async () => {
    assert.deepEqual((await post(`${api}/threads/th-fix-login/tasks/bg-review/stop`)).body, { stopped: true });
    const tasks = (await call(`${api}/threads/th-fix-login/tasks`)).body.tasks;
    const stopped = tasks.find((t) => t.id === 'bg-review');
    assert.equal(stopped.status, 'stopped');
    assert.ok(stopped.endedAt);
    const again = await post(`${api}/threads/th-fix-login/tasks/bg-review/stop`);
    assert.equal(again.status, 409);
    assert.equal(again.body.error.code, 'conflict');
  });

  it('hands waiting updates back once', async () => {
    assert.deepEqual((await post(`${api}/threads/th-fix-login/background/continue`)).body, { continued: 1 });
    const again = await post(`${api}/threads/th-fix-login/background/continue`);
    assert.equal(again.status, 409);
  });

  it('seeds records through the test controls and refuses bad ones', async () => {
    const added = await post(`${test}background/tasks`, {
      threadId: 'th-welcome',
      task: { id: 'bg-1', kind: 'command', title: 'make', status: 'running', output: ['building'] },
    });
    assert.equal(added.status, 200);
    const list = (await call(`${api}/threads/th-welcome/tasks`)).body.tasks;
    assert.equal(list.length, 1);
    assert.equal(list[0].threadId, 'th-welcome');
    assert.equal((await post(`${test}background/tasks`, { threadId: 'th-welcome', task: { id: 'x', status: 'queued' } })).status, 400);
  });

  it('answers injected faults', async () => {
    await post(`${test}faults`, { 'background.list': { status: 503, times: 1 } });
    assert.equal((await call(`${api}/threads/th-fix-login/tasks`)).status, 503);
    assert.equal((await call(`${api}/threads/th-fix-login/tasks`)).status, 200);
  });
});
