import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startService } from './helpers.mjs';
import { until } from '../../../tests/support/wait.mjs';

let service;
let base;
let test;
before(async () => {
  service = await startService();
  base = service.info.serverUrl.replace(/\/$/, '');
  test = service.info.testUrl;
});
after(() => service?.stop());
beforeEach(() => call(`${test}reset`, { method: 'POST' }));

const auth = { authorization: 'Bearer workspace-session-token' };
const call = async (url, init = {}) => {
  const res = await fetch(url, { ...init, headers: { 'content-type': 'application/json', ...init.headers } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};
const post = (url, body = {}, headers = auth) => call(url, { method: 'POST', body: JSON.stringify(body), headers });
const ws = (id) => `${base}/v1/workspaces/${id}/ide`;

/** A page view of a terminal: collects output text and frames. */
async function attach(workspace, name) {
  const { ticket } = (await post(`${ws(workspace)}/tickets`, { purpose: 'terminal', name })).body;
  const socket = new WebSocket(`${ws(workspace).replace(/^http/, 'ws')}/terminals/${name}/attach?ticket=${ticket}&cols=80&rows=24`);
  const view = { socket, text: '', frames: [], closed: null };
  socket.on('message', (data, binary) => {
    if (binary) view.text += data.toString('utf8');
    else view.frames.push(JSON.parse(String(data)));
  });
  socket.on('close', (code) => { view.closed = code; });
  await new Promise((resolve) => socket.once('open', resolve));
  return view;
}

describe('cloud terminal routes', () => {
  it('runs a real shell: typing echo shows the answer, a second view gets the backlog', async () => {
    const created = await post(`${ws('w1')}/terminals`, { cols: 80, rows: 24 });
    assert.deepEqual(created.body, { name: '1' });
    const first = await attach('w1', '1');
    await until(() => first.frames.some((f) => f.type === 'ready'), 'ready');
    assert.deepEqual(first.frames[0], { type: 'ready', persistent: true, readOnly: false });
    first.socket.send(Buffer.from('echo cloud-$((6*7))\r'), { binary: true });
    await until(() => first.text.includes('cloud-42'), 'the echo');
    const second = await attach('w1', '1');
    await until(() => second.text.includes('cloud-42'), 'the backlog');
    const list = (await call(`${ws('w1')}/terminals`, { headers: auth })).body.terminals;
    assert.deepEqual(list, [{ name: '1', alive: true, attached: 2, cwd: '/workspace' }]);
    first.socket.send(JSON.stringify({ type: 'ping' }));
    await until(() => first.frames.some((f) => f.type === 'pong'), 'pong');
    first.socket.send(Buffer.from('exit 3\r'), { binary: true });
    await until(() => first.closed !== null && second.closed !== null, 'the close');
    assert.deepEqual(first.frames.at(-1), { type: 'exit', code: 3 });
    assert.equal(first.closed, 1000);
  });

  it('refuses a fifth view with too_many_sockets, a used ticket and a terminal that is not running', async () => {
    await post(`${ws('w2')}/terminals`, { name: 'dev', cols: 80, rows: 24 });
    const views = [];
    for (let i = 0; i < 4; i += 1) views.push(await attach('w2', 'dev'));
    const fifth = await attach('w2', 'dev');
    await until(() => fifth.closed !== null, 'the refusal');
    assert.equal(fifth.closed, 1008);
    assert.deepEqual(fifth.frames, [{ type: 'error', code: 'too_many_sockets' }]);
    const missing = await attach('w2', 'nope');
    await until(() => missing.closed !== null, 'the refusal');
    assert.deepEqual(missing.frames, [{ type: 'error', code: 'not_found' }]);
    const reused = new WebSocket(`${ws('w2').replace(/^http/, 'ws')}/terminals/dev/attach?ticket=made-up&cols=80&rows=24`);
    const code = await new Promise((resolve) => reused.on('close', resolve));
    assert.equal(code, 1008);
    for (const view of views) view.socket.close();
  });

  it('names new terminals by the lowest free number and stops at six', async () => {
    const names = [];
    for (let i = 0; i < 6; i += 1) names.push((await post(`${ws('w3')}/terminals`, { cols: 80, rows: 24 })).body.name);
    assert.deepEqual(names, ['1', '2', '3', '4', '5', '6']);
    const seventh = await post(`${ws('w3')}/terminals`, { cols: 80, rows: 24 });
    assert.equal(seventh.status, 409);
    assert.equal(seventh.body.error.code, 'too_many_terminals');
    assert.equal((await call(`${ws('w3')}/terminals/2`, { method: 'DELETE', headers: auth })).status, 204);
    // The freed name comes back once the shell behind it has ended.
    const again = await until(async () => {
      const answer = await post(`${ws('w3')}/terminals`, { cols: 80, rows: 24 });
      return answer.status === 200 ? answer : null;
    }, 'a new terminal once one was closed');
    assert.deepEqual(again.body, { name: '2' });
    assert.equal((await call(`${ws('w3')}/terminals`)).status, 401);
  });

  it('sends read-only changes to the views and ignores their typing meanwhile', async () => {
    await post(`${ws('w4')}/terminals`, { cols: 80, rows: 24 });
    const view = await attach('w4', '1');
    await until(() => view.frames.some((f) => f.type === 'ready'), 'ready');
    await post(`${test}terminals/readonly`, { workspaceId: 'w4', value: true }, {});
    await until(() => view.frames.some((f) => f.type === 'readonly'), 'the readonly frame');
    assert.deepEqual(view.frames.at(-1), { type: 'readonly', value: true });
    view.socket.send(Buffer.from('echo typed-$((2+2))\r'), { binary: true });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.ok(!view.text.includes('typed-4'));
    view.socket.close();
  });
});
