import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startDevService } from '../src/app.mjs';
import { titleFor } from '../src/routes/session.mjs';
import { until } from '../../../tests/support/wait.mjs';

const TITLE_PROMPT = 'You are a title generator for chat sessions. Your ONLY job is to output a short title.\n\n...';

describe('session titles and scripted custom events', () => {
  let service;
  let origin;
  before(async () => {
    service = await startDevService({ port: 0, tlsPort: 0, gatewayOpen: true });
    origin = `http://127.0.0.1:${service.info.port}`;
  });
  after(() => service.close());

  const post = (path, body, headers = {}) =>
    fetch(`${origin}${path}`, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
  const titleRequest = (text) =>
    post('/v1/chat/completions', {
      model: 'merrowfeld/openai/gpt-4o-mini',
      messages: [{ role: 'system', content: TITLE_PROMPT }, { role: 'user', content: `Generate a title for this user request:\n\n${text}` }],
      max_tokens: 50,
      stream: false,
    }, { authorization: 'Bearer any', 'x-session-id': 'sess-1', 'x-platform': 'Desktop' });

  test('the gateway answers a title request with a title from the text, never playing a script', async () => {
    const response = await titleRequest('SCRIPT:edit-readme please add a line to the README, thanks!');
    assert.equal(response.status, 200);
    const body = await response.json();
    assert.equal(body.choices[0].message.content, 'Please add a line to the');
    const { requests } = await (await fetch(`${origin}/_test/session/titles`)).json();
    assert.deepEqual(requests.at(-1), { at: requests.at(-1).at, model: 'merrowfeld/openai/gpt-4o-mini', sessionId: 'sess-1', platform: 'Desktop', text: 'SCRIPT:edit-readme please add a line to the README, thanks!' });
  });

  test('titles from text', () => {
    assert.equal(titleFor('fix   the login; redirect.'), 'Fix the login redirect');
    assert.equal(titleFor('!!!'), 'New task');
  });

  test('a forced answer or status is given the number of times asked', async () => {
    await post('/_test/session/title-answer', { content: 'one\ntwo\nthree', times: 1 });
    assert.equal((await (await titleRequest('x')).json()).choices[0].message.content, 'one\ntwo\nthree');
    assert.equal((await (await titleRequest('back to normal')).json()).choices[0].message.content, 'Back to normal');
    await post('/_test/session/title-answer', { status: 503, times: 1 });
    assert.equal((await titleRequest('x')).status, 503);
  });

  test('records session titles; a blank title is refused', async () => {
    assert.equal((await post('/v1/organizations/session-title', { sessionId: 's', title: 'Named' })).status, 204);
    assert.equal((await post('/v1/organizations/session-title', { sessionId: 's', title: ' ' })).status, 400);
    const { titles } = await (await fetch(`${origin}/_test/session/titles`)).json();
    assert.deepEqual(titles, [{ sessionId: 's', title: 'Named', platform: null }]);
  });

  test('a cloud run plays the custom events of its script and announces its background commands', async () => {
    await post('/_test/gateway/scripts', {
      'sync-and-background': [
        { custom: [{ name: 'plugins.synced', payload: { revision: 'r1', plugins: [{ name: 'kit' }], notReady: [] } }, { name: 'run.progress', payload: { label: 'Warming up' } }], tool: 'run_command', args: { command: 'sleep 0.1', background: true } },
        { text: 'Started it.' },
      ],
    });
    const api = `${service.info.apiBaseUrl}v1`;
    const thread = await (await post(`${api.replace(origin, '')}/threads`, { repos: [{ url: 'org/repo' }] })).json();
    const started = await (await post(`${api.replace(origin, '')}/threads/${thread.id}/runs`, { text: 'SCRIPT:sync-and-background' })).json();
    const envelopes = await until(async () => {
      const runs = (await (await fetch(`${origin}/_dev/agent/threads/${thread.id}/envelopes`)).json()).runs[started.run.id];
      return runs.some((e) => e.method === 'lifecycle' && e.params.data.event === 'completed') ? runs : null;
    }, 'the run to complete');
    const custom = envelopes.filter((e) => e.method === 'custom').map((e) => e.params.data);
    assert.deepEqual(custom.map((d) => d.event), ['plugins.synced', 'run.progress', 'background.task']);
    assert.deepEqual(custom[0].payload.plugins, [{ name: 'kit' }]);
    assert.match(custom[2].payload.task.taskId, /^task-/);
    assert.equal(custom[2].payload.task.status, 'running');
    assert.equal(custom[2].payload.task.kind, 'command');
  });
});
