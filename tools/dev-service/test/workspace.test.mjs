import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket } from 'ws';
import { startService } from './helpers.mjs';

let service;
let api;
let bridge;
before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  bridge = service.info.serverUrl.replace(/\/$/, '');
});
after(() => service?.stop());
beforeEach(async () => {
  await fetch(`${service.info.testUrl}reset`, { method: 'POST' });
  await control('config', { bridgeUrl: bridge });
});

async function control(name, body = {}) {
  const res = await fetch(`${service.info.testUrl}ide/${name}`, { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

async function session(thread = 'th-welcome') {
  const res = await fetch(`${api}/threads/${thread}/workspace/ide-session`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 200);
  return res.json();
}

function files(s, route, init = {}) {
  return fetch(`${bridge}/v1/workspaces/${encodeURIComponent(s.workspace_id)}/ide/files${route}`, {
    ...init,
    headers: { authorization: `Bearer ${s.token}`, ...init.headers },
  });
}

async function openEvents(s) {
  const ticket = await (await fetch(`${bridge}/v1/workspaces/${s.workspace_id}/ide/tickets`, {
    method: 'POST',
    headers: { authorization: `Bearer ${s.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ purpose: 'events' }),
  })).json();
  const socket = new WebSocket(`${bridge.replace(/^http/, 'ws')}/v1/workspaces/${s.workspace_id}/ide/events?ticket=${ticket.ticket}`);
  const frames = [];
  const waiting = [];
  socket.on('message', (data) => {
    frames.push(JSON.parse(String(data)));
    for (const w of waiting.splice(0)) w();
  });
  const closed = new Promise((resolve) => socket.on('close', (code) => resolve(code)));
  const next = async (type) => {
    for (;;) {
      const found = frames.find((f) => f.type === type && !f.taken);
      if (found) {
        found.taken = true;
        return found;
      }
      await new Promise((resolve) => waiting.push(resolve));
    }
  };
  return { socket, frames, next, closed, ticket: ticket.ticket };
}

describe('cloud workspace', () => {
  it('issues a session whose token names its session', async () => {
    const s = await session();
    assert.equal(s.bridge_url, bridge);
    assert.equal(s.workspace_id, 'ws-th-welcome');
    const claims = JSON.parse(Buffer.from(s.token.split('.')[1], 'base64url').toString('utf8'));
    assert.match(claims.sid, /^sid-/);
    assert.deepEqual(s.repos, [{ path: '/workspace/app', slug: 'app', primary: true, base_branch: 'main' }]);
  });

  it('refuses a session as the service would when the IDE is unavailable', async () => {
    await control('faults', { ideSession: { status: 409, body: { error: { code: 'ide_unavailable', reason: 'no_workspace' } }, times: 1 } });
    const res = await fetch(`${api}/threads/th-welcome/workspace/ide-session`, { method: 'POST', body: '{}' });
    assert.equal(res.status, 409);
    assert.equal((await res.json()).error.reason, 'no_workspace');
    assert.equal((await fetch(`${api}/threads/th-welcome/workspace/ide-session`, { method: 'POST', body: '{}' })).status, 200);
  });

  it('lists, reads and writes with entity tags', async () => {
    const s = await session();
    const tree = await (await files(s, '/tree?path=%2Fworkspace%2Fapp&depth=1')).json();
    assert.deepEqual(tree.entries.map((e) => e.name), ['docs', 'src', 'package.json', 'README.md']);
    const read = await (await files(s, '/content?path=%2Fworkspace%2Fapp%2FREADME.md')).json();
    assert.match(read.text, /^# Demo app/);
    const refused = await files(s, '/content?path=%2Fworkspace%2Fapp%2FREADME.md', { method: 'PUT', body: 'x', headers: { 'if-none-match': '*' } });
    assert.equal(refused.status, 412);
    assert.equal((await refused.json()).etag, read.etag);
    const written = await files(s, '/content?path=%2Fworkspace%2Fapp%2FREADME.md', { method: 'PUT', body: 'new\n', headers: { 'if-match': read.etag } });
    assert.equal(written.status, 200);
    assert.notEqual((await written.json()).etag, read.etag);
    const stale = await files(s, '/content?path=%2Fworkspace%2Fapp%2FREADME.md', { method: 'PUT', body: 'x', headers: { 'if-match': read.etag } });
    assert.equal(stale.status, 412);
    assert.equal((await files(s, '/content?path=%2Fetc%2Fpasswd')).status, 403);
    assert.equal((await files(s, '/tree?path=%2Fworkspace', { headers: { authorization: 'Bearer nope' } })).status, 401);
  });

  it('sends hello, events, resumes from a sequence and asks for a resync when it cannot', async () => {
    const s = await session();
    const first = await openEvents(s);
    const hello = await first.next('hello');
    assert.deepEqual(hello, { type: 'hello', seq: 0, lock: { holder: null }, taken: true });
    await control('write', { threadId: 'th-welcome', path: '/workspace/app/src/new.ts', text: 'x' });
    const changed = await first.next('files.changed');
    assert.deepEqual(changed.events, [{ kind: 'create', path: '/workspace/app/src/new.ts', isDir: false }]);
    await first.next('git.changed');
    first.socket.ping();
    first.socket.send(JSON.stringify({ type: 'ping' }));
    await first.next('pong');
    first.socket.close();

    const again = await openEvents(s);
    assert.equal((await again.next('hello')).seq, 2);
    again.socket.send(JSON.stringify({ type: 'resume', lastSeq: 1 }));
    assert.equal((await again.next('git.changed')).seq, 2);
    await control('seq', { threadId: 'th-welcome', seq: 0 });
    await control('write', { threadId: 'th-welcome', path: '/workspace/app/a', text: '' });
    again.socket.send(JSON.stringify({ type: 'resume', lastSeq: -5 }));
    assert.equal((await again.next('error')).code, 'resync');
    again.socket.close();
  });

  it('closes sockets with the codes tests ask for, and with 4401 when the token expires', async () => {
    const s = await session();
    const a = await openEvents(s);
    await a.next('hello');
    await control('close', { threadId: 'th-welcome', code: 4408 });
    assert.equal(await a.closed, 4408);
    const b = await openEvents(s);
    await b.next('hello');
    await control('expire');
    await control('lock', { threadId: 'th-welcome', holder: 'agent' });
    await b.next('lock.changed');
    // A new ticket needs a valid token; the running socket is closed at its expiry.
    await control('config', { tokenTtlMs: 150 });
    const short = await session();
    const c = await openEvents(short);
    await c.next('hello');
    assert.equal(await c.closed, 4401);
    b.socket.close();
  });

  it('a used ticket cannot open a second socket', async () => {
    const s = await session();
    const a = await openEvents(s);
    await a.next('hello');
    const reused = new WebSocket(`${bridge.replace(/^http/, 'ws')}/v1/workspaces/${s.workspace_id}/ide/events?ticket=${a.ticket}`);
    const outcome = await new Promise((resolve) => {
      reused.on('error', (error) => resolve(error.message));
      reused.on('open', () => resolve('opened'));
    });
    assert.match(outcome, /403/);
    a.socket.close();
  });

  it('refuses writes while the agent holds the workspace', async () => {
    const s = await session();
    await control('lock', { threadId: 'th-welcome', holder: 'agent' });
    const res = await files(s, '/content?path=%2Fworkspace%2Fapp%2Fx', { method: 'PUT', body: 'x', headers: { 'if-none-match': '*' } });
    assert.equal(res.status, 423);
    assert.equal((await res.json()).error.code, 'workspace_locked');
  });

  it('reports the changes against the base and a file diff with or without the whole file', async () => {
    const s = await session();
    const read = await (await files(s, '/content?path=%2Fworkspace%2Fapp%2Fsrc%2Fgreet.ts')).json();
    await files(s, '/content?path=%2Fworkspace%2Fapp%2Fsrc%2Fgreet.ts', { method: 'PUT', body: read.text.replace('Hello', 'Hi'), headers: { 'if-match': read.etag } });
    await files(s, '/content?path=%2Fworkspace%2Fapp%2Fadded.md', { method: 'PUT', body: 'new\n', headers: { 'if-none-match': '*' } });
    const changes = await (await fetch(`${api}/threads/th-welcome/changes`)).json();
    assert.deepEqual(changes.totals, { filesChanged: 2, insertions: 2, deletions: 1 });
    assert.deepEqual(changes.repositories[0].checkpoint.files.map((f) => [f.path, f.status]), [['added.md', 'added'], ['src/greet.ts', 'modified']]);
    const file = await (await fetch(`${api}/threads/th-welcome/changes/file?repo=app&path=src%2Fgreet.ts&full_context=true`)).json();
    assert.match(file.diff, /^diff --git a\/src\/greet.ts b\/src\/greet.ts\n--- a\/src\/greet.ts\n\+\+\+ b\/src\/greet.ts\n@@ -1,3 \+1,3 @@\n/);
    assert.equal(file.truncated, false);
    const added = await (await fetch(`${api}/threads/th-welcome/changes/file?repo=app&path=added.md`)).json();
    assert.match(added.diff, /new file mode 100644\n--- \/dev\/null\n\+\+\+ b\/added.md\n@@ -0,0 \+1 @@\n\+new\n/);
    const pr = await (await fetch(`${api}/threads/th-welcome/pull-request`, { method: 'POST', body: '{}' })).json();
    assert.equal(pr.results[0].status, 'created');
  });
});
