// The configuration screens' routes: connections with the fake git-host
// authorisation, installs, repositories, environments with scripted builds
// and secrets, automations and plugins, with faults.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startService } from './helpers.mjs';
import { until } from '../../../tests/support/wait.mjs';

let service;
let api;
let test;
before(async () => {
  service = await startService();
  api = `${service.info.apiBaseUrl}v1`;
  test = service.info.testUrl;
});
after(() => service?.stop());
beforeEach(async () => {
  await fetch(`${test}reset`, { method: 'POST' });
});

const call = async (url, init = {}) => {
  const body = init.json === undefined ? init.body : JSON.stringify(init.json);
  const res = await fetch(url, { ...init, body, redirect: 'manual', headers: { 'content-type': 'application/json', ...init.headers } });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    // an HTML page
  }
  return { status: res.status, body: parsed, headers: res.headers };
};
const control = (path, json) => call(`${test}${path}`, { method: 'POST', json });

/** A one-shot listener standing in for the desktop's OAuth return listener. */
function returnListener() {
  return new Promise((resolve) => {
    let received;
    const server = createServer((req, res) => {
      received?.(new URL(req.url, 'http://127.0.0.1').search.slice(1));
      res.end('ok');
    });
    server.listen(0, '127.0.0.1', () => {
      const query = new Promise((r) => { received = r; });
      resolve({ url: `http://127.0.0.1:${server.address().port}/callback`, query, close: () => server.close() });
    });
  });
}

describe('integrations', () => {
  it('connects GitHub through the fake authorisation page and the loopback return, once', async () => {
    const listener = await returnListener();
    const start = await call(`${api}/oauth/connections/github/connect`, { method: 'POST', json: { returnUrl: listener.url } });
    assert.equal(start.status, 200);
    // The system browser: plain GETs, following redirects to the listener.
    await fetch(start.body.authorizeUrl);
    const query = new URLSearchParams(await listener.query);
    listener.close();
    assert.equal(query.get('status'), 'authorized');
    assert.equal(query.get('provider'), 'github');
    const complete = () => call(`${api}/oauth/connections/github/complete`, { method: 'POST', json: { code: query.get('code'), state: query.get('state') } });
    assert.equal((await complete()).status, 200);
    const again = await complete();
    assert.equal(again.status, 400);
    assert.equal(again.body.error.message, 'The authorization has expired or was already used.');
    const list = await call(`${api}/oauth/connections`);
    assert.deepEqual(list.body.result.filter((c) => c.status === 'active').map((c) => c.providerId), ['github']);
  });

  it('a declined authorisation returns status=error; Gitea checks its server and token', async () => {
    await control('integrations', { nextAuthorization: 'deny' });
    const start = await call(`${api}/oauth/connections/gitlab/connect`, { method: 'POST', json: { returnUrl: 'http://127.0.0.1:9/callback' } });
    const page = await call(start.body.authorizeUrl);
    assert.equal(page.status, 303);
    const back = new URL(page.headers.get('location'));
    assert.equal(back.searchParams.get('status'), 'error');
    assert.equal(back.searchParams.get('error'), 'The authorization was declined.');
    assert.equal((await call(`${api}/oauth/connections/gitea/connect`, { method: 'POST', json: { host: 'http://gitea.local', token: 't' } })).status, 400);
    assert.equal((await call(`${api}/oauth/connections/gitea/connect`, { method: 'POST', json: { host: 'https://gitea.local', token: 'bad' } })).body.error.message, 'The Gitea server refused this token.');
    const ok = await call(`${api}/oauth/connections/gitea/connect`, { method: 'POST', json: { host: 'https://gitea.local', token: 'good' } });
    assert.equal(ok.body.connection.host, 'https://gitea.local');
    assert.equal((await call(`${api}/oauth/connections/${ok.body.connection.id}`, { method: 'DELETE' })).status, 204);
  });

  it('installs bots and the GitHub app; pages repositories and branches', async () => {
    const bot = await call(`${api}/integrations/installs/gitlab`, { method: 'POST', json: { host: 'gitlab.com', group: 'acme/platform', token: 't' } });
    assert.equal(bot.body.account, 'platform');
    assert.equal(bot.body.externalId, 'gitlab.com/acme/platform');
    const app = await call(`${api}/integrations/installs/github`, { method: 'POST', json: { installationId: '9001', code: 'k' } });
    assert.equal(app.status, 201);
    assert.equal((await call(`${api}/integrations/installs`)).body.items.length, 3);
    assert.equal((await call(`${api}/integrations/installs/${bot.body.id}`, { method: 'DELETE' })).status, 204);
    const page1 = await call(`${api}/repos?provider=github&page=1&per_page=50`);
    const page2 = await call(`${api}/repos?provider=github&page=2&per_page=50`);
    assert.equal(page1.body.items.length, 50);
    assert.equal(page2.body.items.length, 10);
    assert.deepEqual(page1.body.items[0], { id: 'https://github.com/acme/web.git', name: 'web', owner: 'acme', fullName: 'acme/web', cloneUrl: 'https://github.com/acme/web.git', defaultBranch: 'main' });
    assert.equal((await call(`${api}/repos?provider=github&q=other`)).body.items[0].fullName, 'other/web');
    const branches = await call(`${api}/repos/branches?provider=github&repo=acme/web&q=release`);
    assert.deepEqual(branches.body.items, [{ name: 'release/1.4', default: false }]);
    assert.equal((await call(`${api}/repos?provider=gitlab`)).status, 404);
  });
});

describe('environments', () => {
  it('plays a build back to the failing step and keeps the log lines in order', async () => {
    await control('environments', { paceMs: 20 });
    const created = await call(`${api}/environments`, { method: 'POST', json: {
      name: 'Broken', setupCommands: ['apt-get install -y jq', 'missing-tool --version'], repositories: [{ url: 'https://github.com/acme/web.git', dir: 'web' }], scope: 'private',
    } });
    assert.equal(created.status, 201);
    assert.equal(created.body.status, 'pending');
    const id = created.body.id;
    const first = await call(`${api}/environments/${id}/build/logs`);
    assert.equal(first.body.lines[0].message, '==> Starting the base image');
    await until(async () => (await call(`${api}/environments/${id}`)).body.status === 'failed', 'the build to fail');
    const since = first.body.lines.at(-1).at;
    const rest = await call(`${api}/environments/${id}/build/logs?since=${encodeURIComponent(since)}`);
    assert.equal(rest.body.build.state, 'failed');
    assert.equal(rest.body.build.id, first.body.build.id);
    assert.deepEqual(rest.body.lines.map((l) => l.message).slice(-2), ['sh: 1: missing-tool: not found', '==> Step 2 failed with exit code 127']);
    assert.ok(rest.body.lines.every((l) => Date.parse(l.at) > Date.parse(since)));
    const env = await call(`${api}/environments/${id}`);
    assert.equal(env.body.status, 'failed');
    assert.equal(env.body.error, 'The build failed: Setup command 2 exited with code 127.');
  });

  it('a failed rebuild keeps a ready environment with an error; checks bodies; secrets by name', async () => {
    await control('environments', { paceMs: 10 });
    const patch = await call(`${api}/environments/env-node`, { method: 'PATCH', json: { setupCommands: ['exit 2'] } });
    assert.equal(patch.body.status, 'building');
    const env = await until(async () => {
      const seen = await call(`${api}/environments/env-node`);
      return seen.body.status !== 'building' ? seen : null;
    }, 'the rebuild to end');
    assert.equal(env.body.status, 'ready');
    assert.equal(env.body.error, 'The last build failed: Setup command 1 exited with code 2');
    const dup = await call(`${api}/environments`, { method: 'POST', json: { name: 'node 20' } });
    assert.equal(dup.status, 409);
    const team = await call(`${api}/environments`, { method: 'POST', json: { name: 'T', scope: 'team', teamIds: [] } });
    assert.deepEqual(team.body.error, { code: 'invalid_input', message: 'Select at least one team for team access.', details: { field: 'teamIds' } });
    const folders = await call(`${api}/environments`, { method: 'POST', json: { name: 'F', repositories: [{ url: 'u1', dir: 'a' }, { url: 'u2', dir: 'a' }] } });
    assert.equal(folders.body.error.message, 'Another repository uses /a.');
    const plain = await call(`${api}/environments`, { method: 'POST', json: { name: 'Plain' } });
    assert.equal(plain.body.status, 'ready');
    assert.equal((await call(`${test}faults`, { method: 'POST', json: { environments: { status: 500, method: 'PUT', path: '/secrets/BAD_TOKEN', body: { error: { code: 'vault_down', message: 'The vault is not reachable' } } } } })).status, 200);
    assert.equal((await call(`${api}/environments/${plain.body.id}/secrets/GOOD_TOKEN`, { method: 'PUT', json: { value: 'g' } })).status, 200);
    const bad = await call(`${api}/environments/${plain.body.id}/secrets/BAD_TOKEN`, { method: 'PUT', json: { value: 'b' } });
    assert.equal(bad.status, 500);
    assert.equal(bad.body.error.message, 'The vault is not reachable');
    assert.deepEqual((await call(`${api}/environments/${plain.body.id}`)).body.secretNames, ['GOOD_TOKEN']);
  });

  it('pages environments and teams', async () => {
    const page = await call(`${api}/environments?limit=2`);
    assert.equal(page.body.environments.length, 2);
    assert.ok(page.body.nextCursor);
    const next = await call(`${api}/environments?limit=2&cursor=${page.body.nextCursor}`);
    assert.equal(next.body.environments.length, 2);
    assert.equal((await call(`${api}/environments?scope=org`)).body.environments.length, 2);
    const teams = await call(`${service.info.serverUrl}v1.0/organizations/o1/teams?page=2&perPage=50&orderBy=Name&sortDirection=asc`);
    assert.equal(teams.body.count, 60);
    assert.equal(teams.body.result.length, 10);
  });
});

describe('automations', () => {
  const definition = {
    name: 'Review', enabled: false, prompt: 'Review it.', target: { kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git' }] },
    triggers: [{ type: 'schedule', cron: '0 9 * * 1-5', timezone: 'Europe/Berlin' }, { type: 'event', app: 'github', events: ['pull_request.opened'] }], tools: [{ type: 'pr.comment' }],
  };

  it('creates, refuses bad fields with invalid_input and the field, tests and lists runs', async () => {
    const bad = await call(`${api}/automations`, { method: 'POST', json: { ...definition, triggers: [{ type: 'schedule', cron: '0 9 * *', timezone: 'UTC' }] } });
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.body.error, { code: 'invalid_input', message: 'This schedule is not a five-field cron expression.', details: { field: 'triggers[0].cron' } });
    assert.equal((await call(`${api}/automations`, { method: 'POST', json: { ...definition, prompt: ' ' } })).body.error.details.field, 'prompt');
    const created = await call(`${api}/automations`, { method: 'POST', json: definition });
    assert.equal(created.status, 201);
    const id = created.body.id;
    assert.equal(created.body.nextRunAt, null);
    const on = await call(`${api}/automations/${id}`, { method: 'PATCH', json: { enabled: true } });
    assert.ok(Date.parse(on.body.nextRunAt) > Date.now());
    assert.equal((await call(`${api}/automations/${id}/test`, { method: 'POST', json: {} })).status, 400);
    const run = await call(`${api}/automations/${id}/test`, { method: 'POST', json: { pullRequest: 17 } });
    assert.equal(run.body.status, 'starting');
    assert.equal(run.body.trigger, 'test');
    const runs = await call(`${api}/automations/${id}/runs?limit=50`);
    assert.deepEqual(runs.body.items.map((r) => r.id), [run.body.id]);
    const seeded = await call(`${api}/automations/auto-review/runs?limit=50`);
    assert.equal(seeded.body.items.length, 50);
    assert.equal((await call(`${api}/automations/auto-review/runs?limit=50&cursor=${seeded.body.nextCursor}`)).body.items.length, 14);
  });

  it('keeps the memory within 64 KiB; a webhook key calls the hook once per body', async () => {
    const exact = 'a'.repeat(65536);
    assert.equal((await call(`${api}/automations/auto-review/memories/MEMORIES.md`, { method: 'PUT', json: { content: exact } })).status, 200);
    assert.equal((await call(`${api}/automations/auto-review/memories/MEMORIES.md`, { method: 'PUT', json: { content: `${exact}b` } })).status, 400);
    await call(`${api}/automations/auto-deploy`, { method: 'PATCH', json: { enabled: true } });
    const key = await call(`${api}/automations/auto-deploy/webhook-key`, { method: 'POST', json: {} });
    assert.match(key.body.secret, /^whk_/);
    const hook = (body, secret = key.body.secret) => call(key.body.url, { method: 'POST', body, headers: { authorization: `Bearer ${secret}` } });
    assert.equal((await hook('{"action":"deploy"}', 'wrong')).status, 401);
    assert.equal((await hook('{"action": "deploy"}')).status, 202);
    assert.deepEqual((await hook('{"action": "deploy"}')).body, { duplicate: true });
    const detail = await call(`${api}/automations/auto-deploy`);
    assert.ok(detail.body.webhook.keyCreatedAt);
    assert.equal(detail.body.disabledReason, null);
  });

  it('drafts from a description; overview and limits', async () => {
    const draft = await call(`${api}/automations/draft`, { method: 'POST', json: { text: 'Every weekday at 8am review open PRs in acme/web', timezone: 'Europe/Berlin' } });
    assert.deepEqual(draft.body.definition.triggers, [{ type: 'event', app: 'github', events: ['pull_request.opened'] }, { type: 'schedule', cron: '0 8 * * 1-5', timezone: 'Europe/Berlin' }]);
    assert.deepEqual(draft.body.problems, []);
    const overview = await call(`${api}/automations/overview`);
    assert.equal(typeof overview.body.finished30d, 'number');
    assert.deepEqual((await call(`${api}/limits`)).body, { org: { active: 0, max: 5 } });
    const org = await call(`${api}/automations?limit=100&scope=org`);
    assert.ok(org.body.items.some((a) => a.owner.name === 'Ada Admin'));
    assert.ok(!(await call(`${api}/automations?limit=100`)).body.items.some((a) => a.owner.name === 'Ada Admin'));
  });
});

describe('plugins', () => {
  it('installs, switches a component with a fault once, signs in to a tool server, uninstalls', async () => {
    const page1 = await call(`${api}/plugins/catalog?page=1&limit=24`);
    assert.equal(page1.body.items.length, 24);
    assert.equal(page1.body.total, 34);
    assert.equal((await call(`${api}/plugins/installs`, { method: 'POST', json: { pluginId: 'docs-writer', scope: 'team' } })).status, 201);
    const installed = await call(`${api}/plugins/installed`);
    assert.deepEqual(installed.body.items.map((p) => [p.pluginId, p.scope, p.status]), [['linear', 'user', 'needs_connection'], ['code-review', 'org', 'ready'], ['docs-writer', 'team', 'ready']]);
    await call(`${test}faults`, { method: 'POST', json: { plugins: { status: 503, times: 1, method: 'PUT', path: '/components/' } } });
    const path = `${api}/plugins/installs/code-review/components/${encodeURIComponent('code-review:rule:no-console')}`;
    assert.equal((await call(path, { method: 'PUT', json: { enabled: false } })).status, 503);
    assert.equal((await call(path, { method: 'PUT', json: { enabled: false } })).status, 200);
    const rules = await call(`${api}/plugins/components?kind=rule`);
    assert.deepEqual(rules.body.items.map((r) => [r.name, r.enabled]), [['no-console', false], ['small-functions', true], ['plain-english', true]]);
    const start = await call(`${api}/plugins/connections`, { method: 'POST', json: { componentId: 'linear:mcp:linear', returnUrl: 'https://app.example/agent/customize/connected' } });
    const tools = () => call(`${api}/plugins/components?kind=mcp&tools=1`);
    assert.equal((await tools()).body.items[0].server.tools, null);
    assert.equal((await call(start.body.authorizeUrl)).status, 200);
    assert.equal((await call(`${api}/plugins/installed`)).body.items[0].servers[0].connection.status, 'active');
    assert.equal((await tools()).body.items[0].server.tools.length, 2);
    assert.equal((await call(`${api}/plugins/installs/linear?scope=user`, { method: 'DELETE' })).status, 204);
    assert.equal((await call(`${api}/plugins/installed`)).body.items.length, 2);
  });

  it('a tool server whose setup the test control makes "connect" takes a sign-in once installed; other components are refused', async () => {
    const crashes = 'sentry-tools:mcp:crashes';
    assert.equal((await control('plugins', { setup: { 'docs-writer:agent:docs': 'connect' } })).status, 400);
    assert.equal((await control('plugins', { setup: { [crashes]: 'connect' } })).status, 200);
    assert.equal((await call(`${api}/plugins/installs`, { method: 'POST', json: { pluginId: 'sentry-tools', scope: 'user' } })).status, 201);
    const installed = (await call(`${api}/plugins/installed`)).body.items.find((p) => p.pluginId === 'sentry-tools');
    assert.deepEqual([installed.status, installed.servers[0].setup], ['needs_connection', 'connect']);
    const start = await call(`${api}/plugins/connections`, { method: 'POST', json: { componentId: crashes, returnUrl: 'https://app.example/agent/customize/connected' } });
    assert.equal(start.status, 200);
  });

  it('answers plugins_off when switched off', async () => {
    await control('plugins', { off: true });
    const off = await call(`${api}/plugins/status`);
    assert.equal(off.status, 404);
    assert.equal(off.body.error.code, 'plugins_off');
  });
});
