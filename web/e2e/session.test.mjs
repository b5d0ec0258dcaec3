// Flows of the task conversation in Chromium: the built page under the
// release policy, the fake host relaying api_fetch to the dev service, whose
// cloud runs play the scripted gateway's scripts.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { buildAndPreview, launchChromium, openPage, startDevService, until } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';

let service;
let site;
let browser;
let page;
let host;
let pageErrors;
let notices;

before(async () => {
  service = await startDevService();
  site = await buildAndPreview();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await site?.close();
  service?.stop();
});

const post = async (path, body) => {
  const response = await fetch(`${service.info.serverUrl}${path.replace(/^\//, '')}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return response.json();
};
const api = (path) => `vantorelle-api/v1${path}`;


beforeEach(async () => {
  await post('_test/reset');
  notices = [];
  page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  host = await installFakeHost(page, service.info, {
    // The host's notices are not built yet: it answers with a rejection, which the page must take.
    notify_run: ({ notice }) => {
      notices.push(notice);
      throw 'notify_run is not available in this build';
    },
  });
});
afterEach(async () => {
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

describe('task conversation flows', () => {
  it('follows a run started elsewhere, asks for its approval, goes on once allowed and notifies at the end', async () => {
    await post('_test/gateway/scripts', {
      'build-it': [
        { custom: [{ name: 'run.progress', payload: { label: 'Compiling' } }], tool: 'run_command', args: { command: 'make' } },
        { text: 'The build passed.' },
      ],
    });
    const thread = await post(api('/threads'), { repos: [{ url: 'https://git.test/org/app.git' }], title: 'Build the app', approvals: 'commands' });
    await page.goto(`${site.url}agent/chat?threadId=${thread.id}`);
    const conversation = page.getByRole('region', { name: 'Conversation' });
    await conversation.getByRole('heading', { name: 'Build the app', level: 1 }).waitFor();
    // The thread watch is open: a run started by another client appears here.
    await until(() => host.log.some((entry) => entry.command === 'api_fetch' && /\/stream\?after=/.test(entry.args.request.url)), 'the thread stream');
    await post(api(`/threads/${thread.id}/runs`), { text: 'SCRIPT:build-it Build the app' });

    const approval = page.getByRole('group', { name: 'Approve: run_command' });
    await approval.waitFor();
    await until(() => notices.length === 1, 'the approval notice');
    assert.deepEqual(notices, [{ kind: 'approval-needed', threadId: thread.id, title: 'Build the app' }]);

    await approval.getByRole('button', { name: 'Allow' }).click();
    await page.getByText('The build passed.').waitFor();
    await until(() => notices.length === 2, 'the end notice');
    assert.deepEqual(notices[1], { kind: 'run-finished', threadId: thread.id, title: 'Build the app' });
    assert.equal(await approval.count(), 0);
  });

  it('shows a failed thread as unavailable with its error and loads it again', async () => {
    await post('_test/gateway/scripts', { broken: [{ status: 500, message: 'The model is down' }] });
    const thread = await post(api('/threads'), { repos: [{ url: 'https://git.test/org/app.git' }], title: 'Broken' });
    await post(api(`/threads/${thread.id}/runs`), { text: 'SCRIPT:broken' });
    await until(async () => (await (await fetch(`${service.info.serverUrl}${api(`/threads/${thread.id}`)}`)).json()).status === 'error', 'the failed run');
    await page.goto(`${site.url}agent/chat?threadId=${thread.id}`);
    // The failed run's request and its error are the transcript.
    await page.getByText('The model is down').first().waitFor();
    assert.equal(notices.length, 0);
  });
});
