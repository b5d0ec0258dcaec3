// The composer's routes: the models list in both member spellings, and the
// agent files of repositories, asked through an active connection, 50 a page,
// with the test controls and faults.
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
beforeEach(async () => {
  await fetch(`${test}composer`, { method: 'DELETE' });
  await fetch(`${test}faults`, { method: 'DELETE' });
});

const call = async (url, init = {}) => {
  const res = await fetch(url, { ...init, body: init.json === undefined ? undefined : JSON.stringify(init.json), headers: { 'content-type': 'application/json' } });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
};
const agents = (query) => call(`${api}/repos/agents?${new URLSearchParams(query)}`);

describe('composer routes', () => {
  it('lists the models with members in camelCase and in snake_case', async () => {
    const { status, body } = await call(`${service.info.serverUrl}v1.0/provider-keys/models`);
    assert.equal(status, 200);
    const byName = new Map(body.models.map((m) => [m.modelName ?? m.model_name, m]));
    assert.equal(byName.get('vantorelle-large').isDefault, true);
    assert.deepEqual(byName.get('vantorelle-swift').supported_efforts, ['High', 'high', 'max']);
    assert.ok(byName.has('dev-model'));
  });

  it('pages a repository\'s agents by 50, searches them and names their repository', async () => {
    const first = await agents({ provider: 'github', repo: 'ACME/Mobile', page: '1', per_page: '50' });
    assert.equal(first.status, 200);
    assert.equal(first.body.items.length, 50);
    assert.ok(first.body.items.every((a) => a.repo === 'acme/mobile' && a.path.startsWith('.vantorelle/agents/')));
    const second = await agents({ provider: 'github', repo: 'acme/mobile', page: '2', per_page: '50' });
    assert.equal(second.body.items.length, 10);
    const found = await agents({ provider: 'github', repo: 'acme/web', ref: 'develop', q: 'REVIEW' });
    assert.deepEqual(found.body.items.map((a) => [a.name, a.folder]), [['reviewer', '.vantorelle/agents']]);
  });

  it('refuses a provider without a connection, an unknown repository or branch', async () => {
    const cases = [
      [{ repo: 'acme/web' }, 400],
      [{ provider: 'gitlab', repo: 'acme/infra' }, 404, 'This git connection is no longer available'],
      [{ provider: 'github', repo: 'acme/nothing' }, 404],
      [{ provider: 'github', repo: 'acme/web', ref: 'no-such-branch' }, 404],
    ];
    for (const [query, status, message] of cases) {
      const answer = await agents(query);
      assert.equal(answer.status, status, JSON.stringify(query));
      if (message) assert.equal(answer.body.error.message, message);
    }
  });

  it('takes models and agents from the test control, and answers an injected fault', async () => {
    await call(`${test}composer`, { method: 'POST', json: { models: [{ model_name: 'only-one' }], agents: { 'acme/api': [] } } });
    assert.deepEqual((await call(`${service.info.serverUrl}v1.0/provider-keys/models`)).body.models, [{ model_name: 'only-one' }]);
    assert.deepEqual((await agents({ provider: 'github', repo: 'acme/api' })).body.items, []);
    await call(`${test}faults`, { method: 'POST', json: { repoAgents: { status: 503, times: 1 } } });
    assert.equal((await agents({ provider: 'github', repo: 'acme/web' })).status, 503);
    assert.equal((await agents({ provider: 'github', repo: 'acme/web' })).status, 200);
  });
});
