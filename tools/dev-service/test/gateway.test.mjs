import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { EDIT_MARK, completionChunks, planTurn, requestPurpose, scriptName } from '../src/gateway.mjs';
import { signIn, startService } from './helpers.mjs';

/** Reads a streamed answer: the parsed chunks and whether [DONE] ended it. */
async function readStream(response) {
  const text = await response.text();
  const events = text.split('\n\n').filter(Boolean).map((block) => {
    assert.match(block, /^data: /);
    return block.slice('data: '.length);
  });
  const done = events.at(-1) === '[DONE]';
  const chunks = events.filter((e) => e !== '[DONE]').map((e) => JSON.parse(e));
  return { chunks, done };
}

/** Folds streamed chunks into one turn, as a chat-completions client does. */
function fold(chunks) {
  let text = '';
  const calls = [];
  let finish = null;
  let usage = null;
  for (const chunk of chunks) {
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.finish_reason) finish = choice.finish_reason;
    if (typeof choice.delta.content === 'string') text += choice.delta.content;
    for (const call of choice.delta.tool_calls ?? []) {
      calls[call.index] ??= { id: '', name: '', arguments: '' };
      if (call.id) calls[call.index].id = call.id;
      if (call.function?.name) calls[call.index].name += call.function.name;
      if (call.function?.arguments) calls[call.index].arguments += call.function.arguments;
    }
  }
  return { text, calls, finish, usage };
}

const README = '# Demo\n\nA small project.\n';

/** Plays the agent's side: the tool results the runtime would send back. */
function toolResult(call, { decline = false } = {}) {
  const args = JSON.parse(call.arguments);
  if (decline) return 'The user declined this tool call';
  if (call.name === 'read_file') return README;
  if (call.name === 'edit_file') return `Edited ${args.path} (1 replacement)`;
  if (call.name === 'run_command') return `${README}${EDIT_MARK}\n`;
  return 'ok';
}

describe('gateway: script planning', () => {
  test('the last SCRIPT: name in the last user message picks the script', () => {
    assert.equal(scriptName('please SCRIPT:hello now'), 'hello');
    assert.equal(scriptName('SCRIPT:a then SCRIPT:edit-readme'), 'edit-readme');
    assert.equal(scriptName('nothing here'), null);
    const plan = planTurn([
      { role: 'user', content: 'SCRIPT:edit-readme' },
      { role: 'assistant', content: 'x' },
      { role: 'user', content: [{ type: 'text', text: 'SCRIPT:hello' }] },
    ]);
    assert.equal(plan.name, 'hello');
    assert.equal(plan.index, 0);
  });

  test('an unknown script is an error and no script is a fixed answer', () => {
    assert.match(planTurn([{ role: 'user', content: 'SCRIPT:nope' }]).error, /unknown script "nope"/);
    assert.match(planTurn([{ role: 'user', content: 'hi' }]).step.text, /SCRIPT:<name>/);
    assert.equal(planTurn([{ role: 'system', content: 'x' }]).error, 'no user message');
  });

  test('added scripts are found before the built-in ones', () => {
    const plan = planTurn([{ role: 'user', content: 'SCRIPT:hello' }], { hello: [{ text: 'mine' }] });
    assert.equal(plan.step.text, 'mine');
  });

  test('chunks carry text, tool calls split into argument pieces, finish and usage', () => {
    const chunks = completionChunks({
      id: 'x', created: 1, model: 'm', text: 'a long enough text to be split',
      calls: [{ id: 'c1', name: 'read_file', arguments: '{"path":"README.md"}' }],
      usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 }, includeUsage: true,
    });
    const turn = fold(chunks);
    assert.equal(turn.text, 'a long enough text to be split');
    assert.deepEqual(turn.calls, [{ id: 'c1', name: 'read_file', arguments: '{"path":"README.md"}' }]);
    assert.equal(turn.finish, 'tool_calls');
    assert.deepEqual(turn.usage, { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 });
    assert.ok(chunks.filter((c) => c.choices[0]?.delta?.tool_calls).length > 2);
    assert.deepEqual(chunks.at(-1).choices, []);
  });
});

describe('gateway: images and request purposes', () => {
  test('count-images counts the image_url parts of the last user message', () => {
    const plan = planTurn([
      { role: 'system', content: 'You are a coding agent' },
      { role: 'user', content: [
        { type: 'text', text: 'look SCRIPT:count-images' },
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } },
        { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,/9j/4AAQ' } },
      ] },
    ]);
    assert.equal(plan.name, 'count-images');
    assert.equal(plan.step.text, 'The message holds 2 image(s): data:image/png, data:image/jpeg.');
  });

  test('a compaction request is answered with a summary whatever script the conversation names', () => {
    const messages = [
      { role: 'system', content: 'Summarize the conversation below for the coding agent that continues it.' },
      { role: 'user', content: 'The conversation:\n\nUser: SCRIPT:edit-readme' },
    ];
    assert.equal(requestPurpose(messages), 'compaction');
    assert.equal(requestPurpose([{ role: 'system', content: 'You are a coding agent' }]), 'turn');
    const plan = planTurn(messages);
    assert.equal(plan.name, null);
    assert.match(plan.step.text, /^Summary of \d+ characters of conversation\.$/);
  });
});

describe('gateway: HTTP', () => {
  let service;
  let info;
  let token;

  before(async () => {
    service = await startService();
    info = service.info;
    ({ tokens: { json: { access_token: token } } } = await signIn(info));
  });
  after(async () => service?.stop());

  const url = (prefix = '') => `${info.serverUrl.replace(/\/$/, '')}${prefix}/v1/chat/completions`;
  const post = (body, { bearer = token, prefix = '' } = {}) => fetch(url(prefix), {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(bearer ? { authorization: `Bearer ${bearer}` } : {}) },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });

  test('a missing or unknown token is refused with 401 in the OpenAI error form', async () => {
    const body = { model: 'm', stream: true, messages: [{ role: 'user', content: 'SCRIPT:hello' }] };
    for (const bearer of [null, 'not-a-token']) {
      const response = await post(body, { bearer });
      assert.equal(response.status, 401);
      assert.match(response.headers.get('www-authenticate'), /^Bearer/);
      const answer = await response.json();
      assert.equal(answer.error.code, 'invalid_api_key');
    }
  });

  test('a streamed answer in the OpenAI format, under the root and under a prefix', async () => {
    for (const prefix of ['', '/vantorelle-api']) {
      const response = await post({
        model: 'gpt-test', stream: true, stream_options: { include_usage: true },
        messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'SCRIPT:hello' }],
      }, { prefix });
      assert.equal(response.status, 200);
      assert.match(response.headers.get('content-type'), /^text\/event-stream/);
      const { chunks, done } = await readStream(response);
      assert.ok(done);
      assert.ok(chunks.every((c) => c.object === 'chat.completion.chunk' && c.model === 'gpt-test'));
      const turn = fold(chunks);
      assert.match(turn.text, /^Hello from the scripted model gateway/);
      assert.equal(turn.finish, 'stop');
      assert.ok(turn.usage.prompt_tokens > 0 && turn.usage.completion_tokens > 0);
    }
  });

  test('a non-streamed answer is one chat.completion', async () => {
    const response = await post({ model: 'm', messages: [{ role: 'user', content: 'SCRIPT:edit-readme' }] });
    assert.equal(response.status, 200);
    const answer = await response.json();
    assert.equal(answer.object, 'chat.completion');
    assert.equal(answer.choices[0].finish_reason, 'tool_calls');
    assert.equal(answer.choices[0].message.tool_calls[0].function.name, 'read_file');
  });

  async function playEditReadme({ decline = false } = {}) {
    const messages = [{ role: 'system', content: 'agent' }, { role: 'user', content: 'Fix the readme. SCRIPT:edit-readme' }];
    const turns = [];
    for (let i = 0; i < 6; i += 1) {
      const response = await post({ model: 'm', stream: true, messages });
      assert.equal(response.status, 200);
      const turn = fold((await readStream(response)).chunks);
      turns.push(turn);
      messages.push({
        role: 'assistant',
        content: turn.text,
        ...(turn.calls.length ? { tool_calls: turn.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })) } : {}),
      });
      if (turn.calls.length === 0) break;
      for (const call of turn.calls) {
        messages.push({ role: 'tool', tool_call_id: call.id, content: toolResult(call, { decline: decline && call.name === 'edit_file' }) });
      }
    }
    return turns;
  }

  test('edit-readme: read, edit with the read text, run cat, answer; the same every time', async () => {
    const turns = await playEditReadme();
    assert.deepEqual(turns.map((t) => t.calls.map((c) => c.name)), [['read_file'], ['edit_file'], ['run_command'], []]);
    assert.deepEqual(JSON.parse(turns[0].calls[0].arguments), { path: 'README.md' });
    assert.deepEqual(JSON.parse(turns[1].calls[0].arguments), {
      path: 'README.md', old_string: README, new_string: `${README}${EDIT_MARK}\n`,
    });
    assert.deepEqual(JSON.parse(turns[2].calls[0].arguments), { command: 'cat README.md' });
    assert.match(turns[3].text, /now ends with the line/);
    const ids = turns.flatMap((t) => t.calls.map((c) => c.id));
    assert.equal(new Set(ids).size, ids.length);

    const again = await playEditReadme();
    assert.deepEqual(again.map(({ usage, ...rest }) => rest), turns.map(({ usage, ...rest }) => rest));
  });

  test('edit-readme says so when the edit was declined', async () => {
    const turns = await playEditReadme({ decline: true });
    assert.match(turns.at(-1).text, /declined/);
  });

  test('requests are recorded without tokens; scripts can be added; reset clears both', async () => {
    await fetch(`${info.testUrl}gateway/requests`, { method: 'DELETE' });
    const added = await fetch(`${info.testUrl}gateway/scripts`, {
      method: 'POST', body: JSON.stringify({ mine: [{ tool: 'ls', args: { path: '.' } }, { status: 503, message: 'busy' }] }),
    });
    assert.equal(added.status, 200);
    const turn = fold((await readStream(await post({ model: 'm', stream: true, messages: [{ role: 'user', content: 'SCRIPT:mine' }] }))).chunks);
    assert.equal(turn.calls[0].name, 'ls');
    const failed = await post({
      model: 'm', stream: true,
      messages: [{ role: 'user', content: 'SCRIPT:mine' }, { role: 'assistant', content: '', tool_calls: [] }],
    });
    assert.equal(failed.status, 503);
    assert.equal((await failed.json()).error.message, 'busy');

    const { requests } = await (await fetch(`${info.testUrl}gateway/requests`)).json();
    assert.equal(requests.length, 2);
    assert.equal(requests[0].script, 'mine');
    assert.equal(requests[0].purpose, 'turn');
    assert.equal(requests[0].reasoning_effort, null);
    assert.ok(!JSON.stringify(requests).includes(token));

    await fetch(`${info.testUrl}reset`, { method: 'POST' });
    assert.deepEqual((await (await fetch(`${info.testUrl}gateway/requests`)).json()).requests, []);
    const unknown = await post({ model: 'm', stream: true, messages: [{ role: 'user', content: 'SCRIPT:mine' }] });
    assert.equal(unknown.status, 400);
    assert.equal((await unknown.json()).error.code, 'unknown_script');
  });

  test('bad bodies answer 400', async () => {
    assert.equal((await post('{not json')).status, 400);
    assert.equal((await post({ model: 'm' })).status, 400);
  });
});

describe('gateway: --gateway-open', () => {
  let service;
  before(async () => { service = await startService(['--gateway-open']); });
  after(async () => service?.stop());

  test('any non-empty bearer token is taken, none is still refused', async () => {
    const url = `${service.info.serverUrl}v1/chat/completions`;
    const body = JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: 'SCRIPT:hello' }] });
    const ok = await fetch(url, { method: 'POST', headers: { authorization: 'Bearer anything' }, body });
    assert.equal(ok.status, 200);
    assert.match(fold((await readStream(ok)).chunks).text, /Hello/);
    const refused = await fetch(url, { method: 'POST', body });
    assert.equal(refused.status, 401);
  });
});
