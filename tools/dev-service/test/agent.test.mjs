// The cloud agent routes: what they send follows the shared fixtures in
// protocol/cloud-run/, and the run rules the page's client relies on hold.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { match, matchingEvent } from '../../../protocol/cloud-run/match.mjs';
import { startService } from './helpers.mjs';
import { until } from '../../../tests/support/wait.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'protocol', 'cloud-run');
const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));
const events = Object.fromEntries(readdirSync(join(fixtures, 'events')).map((file) => [file.replace(/\.json$/, ''), readJson(join(fixtures, 'events', file))]));
const frames = readJson(join(fixtures, 'frames.json'));
const viewPattern = readJson(join(fixtures, 'view.json'));
const runPattern = readJson(join(fixtures, 'run.json'));
const page = readJson(join(fixtures, 'messages-page.json'));

let service;
let api;
let control;

before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  control = `http://127.0.0.1:${service.info.port}/_dev/agent`;
});
after(() => service.stop());

async function call(method, path, body, headers = {}) {
  const response = await fetch(`${api}${path}`, {
    method,
    headers: { 'content-type': 'application/json', ...headers },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, body: text ? JSON.parse(text) : undefined };
}

async function settled(threadId) {
  let view;
  return until(async () => {
    view = (await call('GET', `/threads/${threadId}`)).body;
    return view.latestRun && !['pending', 'running'].includes(view.latestRun.status) ? view : null;
  }, `the run of ${threadId} to settle`, { seen: () => JSON.stringify(view?.latestRun) });
}

async function newThread(body = { repos: [{ url: 'merrowfeld/demo', branch: 'main' }] }) {
  const created = await call('POST', '/threads', body);
  assert.equal(created.status, 201);
  return created.body.id;
}

describe('cloud agent routes', () => {
  it('a run streams envelopes and frames of the fixtures, and the view and messages page follow theirs', async () => {
    await fetch(`http://127.0.0.1:${service.info.port}/_test/gateway/scripts`, {
      method: 'POST',
      body: JSON.stringify({ 'tool-then-fail': [{ tool: 'write_file', args: { path: 'a.txt', content: 'x\n' } }, { status: 503, message: 'gateway down' }] }),
    });
    const thread = await newThread();
    const started = await call('POST', `/threads/${thread}/runs`, { text: 'SCRIPT:list-and-read' });
    assert.equal(started.status, 201);
    assert.equal(match(runPattern, { ...started.body.run }), null);
    assert.equal(started.body.lastPos, 0);
    assert.match(started.headers.get('x-request-id'), /^req-/);
    await settled(thread);
    const second = await call('POST', `/threads/${thread}/runs`, { text: 'SCRIPT:tool-then-fail' });
    const view = await settled(thread);
    assert.equal(view.latestRun.status, 'failed');
    assert.equal(match(viewPattern, view), null);
    assert.equal(view.runStreams[second.body.run.id], second.body.lastPos);

    const recorded = await (await fetch(`${control}/threads/${thread}/envelopes`)).json();
    const used = new Set();
    for (const envelopes of Object.values(recorded.runs)) {
      envelopes.forEach((envelope, index) => {
        assert.equal(envelope.seq, index + 1);
        const name = matchingEvent(events, envelope.method, envelope.params.data);
        assert.ok(name, `no fixture for ${JSON.stringify(envelope)}`);
        used.add(name);
      });
    }
    for (const name of ['lifecycle-started', 'lifecycle-running', 'lifecycle-completed', 'lifecycle-failed', 'tool-started', 'tool-finished', 'content-block-delta-tool-call', 'run-error']) {
      assert.ok(used.has(name), `${name} was not sent`);
    }
    for (const frame of recorded.frames) {
      const miss = frame.type === 'terminal' ? match(frames.terminal, frame) : match(frames.event, frame);
      assert.equal(miss, null);
    }

    const messages = await call('GET', `/threads/${thread}/messages?limit=2`);
    assert.equal(match(page.page, messages.body), null);
    for (const row of messages.body.rows) assert.equal(match(page.rows[row.kind], row), null, JSON.stringify(row));
    assert.equal(messages.body.rows.at(-1).kind, 'run_error');
    const older = await call('GET', `/threads/${thread}/messages?limit=100&beforeSeq=${messages.body.nextBeforeSeq}`);
    const forward = await call('GET', `/threads/${thread}/messages?fromSeq=1&limit=3`);
    assert.deepEqual(forward.body.rows.map((r) => r.seq), [1, 2, 3]);
    assert.equal(older.body.rows.length + messages.body.rows.length, older.body.rows.at(-1).seq + messages.body.rows.length);

    const changes = await call('GET', `/threads/${thread}/changes`);
    assert.deepEqual(changes.body.totals, { filesChanged: 1, insertions: 1, deletions: 0 });
  });

  it('starts: the same Idempotency-Key gives the same run, a busy thread 409, too many runs 429 limit_reached', async () => {
    const thread = await newThread();
    const key = { 'idempotency-key': 'key-1' };
    const slow = { text: 'SCRIPT:slow-command' };
    const first = await call('POST', `/threads/${thread}/runs`, slow, key);
    const again = await call('POST', `/threads/${thread}/runs`, slow, key);
    assert.equal(again.body.run.id, first.body.run.id);
    const busy = await call('POST', `/threads/${thread}/runs`, slow);
    assert.equal(busy.status, 409);
    assert.deepEqual(busy.body.error.details, { reason: 'agent_busy', active_run_id: first.body.run.id });

    await fetch(`${control}/limits`, { method: 'POST', body: JSON.stringify({ maxActiveRuns: 1 }) });
    const other = await newThread();
    const limited = await call('POST', `/threads/${other}/runs`, slow);
    assert.equal(limited.status, 429);
    assert.equal(limited.body.error.code, 'limit_reached');
    await fetch(`${control}/limits`, { method: 'POST', body: JSON.stringify({ maxActiveRuns: 5 }) });

    const cancelled = await call('POST', `/threads/${thread}/runs/${first.body.run.id}/cancel`, {});
    assert.equal(cancelled.status, 202);
    assert.equal((await settled(thread)).latestRun.status, 'cancelled');
  });

  it('a messages fault answers its status as often as it says, then the page again', async () => {
    const thread = await newThread();
    await fetch(`${control}/threads/${thread}/faults`, { method: 'POST', body: JSON.stringify({ messages: { status: 503, times: 2 } }) });
    const statuses = [];
    for (let i = 0; i < 3; i += 1) statuses.push((await call('GET', `/threads/${thread}/messages`)).status);
    assert.deepEqual(statuses, [503, 503, 200]);
    assert.equal((await call('GET', `/threads/${thread}`)).status, 200);
  });

  it('a thread that asks before commands stops at the approval and goes on after resume', async () => {
    await fetch(`http://127.0.0.1:${service.info.port}/_test/gateway/scripts`, {
      method: 'POST',
      body: JSON.stringify({ 'ask-command': [{ tool: 'run_command', args: { command: 'npm test' } }, { text: 'Tests ran.' }] }),
    });
    const thread = await newThread({ repos: ['merrowfeld/demo'], approvals: 'commands' });
    const run = (await call('POST', `/threads/${thread}/runs`, { text: 'SCRIPT:ask-command' })).body.run;
    const view = await until(async () => {
      const seen = (await call('GET', `/threads/${thread}`)).body;
      return seen.activeRun?.status === 'interrupted' ? seen : null;
    }, 'the run to wait for its approval');
    assert.equal(view.status, 'interrupted');
    assert.equal((await call('POST', `/threads/${thread}/runs/${run.id}/resume`, { decision: 'maybe' })).status, 400);
    assert.equal((await call('POST', `/threads/${thread}/runs/${run.id}/resume`, { decision: 'approve' })).status, 202);
    assert.equal((await settled(thread)).latestRun.status, 'completed');
    assert.equal((await call('POST', `/threads/${thread}/runs/${run.id}/resume`, { decision: 'approve' })).status, 409);
    assert.equal((await call('GET', '/threads/th-missing')).status, 404);
  });

  it('a Stop while the reply streams keeps the part that was sent, as the local runtime does', async () => {
    const text = 'The first part of the answer, then the rest that never comes.';
    await fetch(`http://127.0.0.1:${service.info.port}/_test/gateway/scripts`, {
      method: 'POST',
      body: JSON.stringify({ 'held-reply': [{ text, holdAfterText: 24 }] }),
    });
    const thread = await newThread();
    const run = (await call('POST', `/threads/${thread}/runs`, { text: 'SCRIPT:held-reply' })).body.run;
    const sentText = async () => {
      const recorded = await (await fetch(`${control}/threads/${thread}/envelopes`)).json();
      const envelopes = recorded.runs[run.id] ?? [];
      const reply = envelopes.findIndex((e) => e.method === 'messages' && e.params.data.event === 'message-start' && e.params.data.role === 'ai');
      if (reply < 0) return '';
      return envelopes
        .slice(reply)
        .filter((e) => e.method === 'messages' && e.params.data.delta?.type === 'text-delta')
        .map((e) => e.params.data.delta.text)
        .join('');
    };
    // Held after 24 characters: the run sends nothing more until it is stopped.
    await until(async () => (await sentText()) === text.slice(0, 24), 'the first 24 characters of the reply', { seen: sentText });
    assert.equal((await call('POST', `/threads/${thread}/runs/${run.id}/cancel`, {})).status, 202);
    assert.equal((await settled(thread)).latestRun.status, 'cancelled');
    const rows = (await call('GET', `/threads/${thread}/messages`)).body.rows;
    assert.deepEqual(
      rows.map((row) => [row.kind, row.message.role, row.message.content]),
      [
        ['message', 'human', 'SCRIPT:held-reply'],
        ['message', 'ai', text.slice(0, 24)],
      ],
    );
    assert.equal(rows[1].message.id, `msg-${run.id}-1`);
    assert.equal(rows[1].message.usage, undefined);
  });

  it('a Stop before the reply sends anything stores no reply; one during a command keeps the call without a result', async () => {
    await fetch(`http://127.0.0.1:${service.info.port}/_test/gateway/scripts`, {
      method: 'POST',
      body: JSON.stringify({ 'long-command': [{ text: 'Running it.', tool: 'run_command', args: { command: 'sleep 600' } }, { text: 'Done.' }] }),
    });
    const thread = await newThread();
    const run = (await call('POST', `/threads/${thread}/runs`, { text: 'SCRIPT:long-command' })).body.run;
    await until(async () => {
      const recorded = await (await fetch(`${control}/threads/${thread}/envelopes`)).json();
      return (recorded.runs[run.id] ?? []).some((e) => e.method === 'tools' && e.params.data.event === 'tool-started');
    }, 'the command to start');
    await call('POST', `/threads/${thread}/runs/${run.id}/cancel`, {});
    assert.equal((await settled(thread)).latestRun.status, 'cancelled');
    const rows = (await call('GET', `/threads/${thread}/messages`)).body.rows;
    assert.deepEqual(rows.map((row) => row.message.role), ['human', 'ai']);
    assert.equal(rows[1].message.content, 'Running it.');
    assert.deepEqual(rows[1].message.tool_calls, [{ id: rows[1].message.tool_calls[0].id, name: 'run_command', args: { command: 'sleep 600' } }]);

    const quiet = await newThread();
    await fetch(`${control}/threads/${quiet}/faults`, { method: 'POST', body: JSON.stringify({ runs: { eventDelayMs: 600_000 } }) });
    const early = (await call('POST', `/threads/${quiet}/runs`, { text: 'SCRIPT:long-command' })).body.run;
    await call('POST', `/threads/${quiet}/runs/${early.id}/cancel`, {});
    assert.equal((await settled(quiet)).latestRun.status, 'cancelled');
    assert.deepEqual((await call('GET', `/threads/${quiet}/messages`)).body.rows, []);
  });
});
