// Page flows: the built page under the release content security policy, with
// the fake host bridge injected before load and the real platform code running.
import assert from 'node:assert/strict';
import { beforeEach, afterEach, describe, it } from 'node:test';
import { flowEnvironment, openPage, TEST_DSN, until } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';

const env = flowEnvironment();
let service;
let site;
let browser;
let page;
let host;
let pageErrors;

beforeEach(async () => {
  ({ service, site, browser } = env);
  page = await openPage(browser);
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  host = await installFakeHost(page, service.info);
});
afterEach(async () => {
  await page?.close();
});

const commandsCalled = () => host.log.map((entry) => entry.command);


describe('page flows', () => {
  it('the math renderer is a chunk of its own, outside the page\'s first script', () => {
    const { entries, holding, css } = site.chunks;
    const page = entries.find((entry) => entry.name === 'index');
    assert.ok(page, 'the page\'s entry');
    const katex = holding(/[\\/]node_modules[\\/]katex[\\/]/);
    assert.equal(katex.length, 1, `KaTeX in one chunk: ${katex}`);
    assert.ok(!page.files.has(katex[0]), `${katex[0]} is not loaded with the first script (${[...page.files].join(', ')})`);
    assert.ok(holding(/[\\/]chat-kit[\\/]math[\\/]render\.ts$/).includes(katex[0]));
    const mathStyles = css([katex[0]]);
    assert.ok(mathStyles.length > 0, 'KaTeX\'s styles come with its chunk');
    assert.ok(!mathStyles.some((file) => css(page.files).includes(file)), 'and not with the first script');
  });

  it('starts signed in and lists tasks from the dev service through api_fetch', async () => {
    await page.goto(site.url);
    await page.locator('[data-task-id="th-welcome"]').getByText('Welcome to Vantorelle').waitFor();
    // "New session" is shown as the placeholder title.
    await page.locator('[data-task-id="th-nightly"]').getByText('Untitled task').waitFor();
    const fetches = host.log.filter((entry) => entry.command === 'api_fetch');
    assert.ok(fetches.some((entry) => entry.args.request.url.startsWith(`${service.info.apiBaseUrl}v1/threads?`)));
    // The update button asks the host at start; it answered null.
    assert.ok(commandsCalled().includes('update_pending'));
    assert.equal(new URL(page.url()).pathname, '/agent/chat');
    assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
    assert.deepEqual(pageErrors, []);
  });

  it('a server-sent event stream arrives event by event and aborts cleanly', async () => {
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
    const url = `${service.info.apiBaseUrl}sse?count=0&interval=250`;
    const result = await page.evaluate(async (address) => {
      const controller = new AbortController();
      const response = await fetch(address, { signal: controller.signal });
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      const arrivals = [];
      let text = '';
      while (arrivals.length < 3) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
        const events = text.split('\n\n').filter((block) => block.includes('data:')).length;
        // A slow page may read several events at once: the first three are what is timed.
        while (arrivals.length < Math.min(events, 3)) arrivals.push(performance.now());
      }
      controller.abort();
      let after;
      try {
        await reader.read();
        after = 'read after abort resolved';
      } catch (error) {
        after = error.name;
      }
      return { status: response.status, type: response.headers.get('content-type'), arrivals, after, text };
    }, url);
    assert.equal(result.status, 200);
    assert.match(result.type, /text\/event-stream/);
    assert.equal(result.arrivals.length, 3);
    // Incremental: the third event (sent 500 ms after the first) came a good while after it.
    assert.ok(result.arrivals[2] - result.arrivals[0] >= 200, `arrivals ${result.arrivals.join(', ')}`);
    assert.equal(result.after, 'AbortError');
    const aborts = host.log.filter((entry) => entry.command === 'api_abort');
    const sse = host.log.find((entry) => entry.command === 'api_fetch' && entry.args.request.url === url);
    assert.deepEqual(aborts.map((entry) => entry.args.id), [sse.args.id]);
    await until(() => host.fetches.size === 0, 'the relayed request to stop');
  });

  it('a crash report reaches sentry_envelope as a base64 body', async () => {
    await fetch(`${service.info.testUrl}envelopes`, { method: 'DELETE' });
    await page.goto(site.url);
    await page.locator('[data-task-id]').first().waitFor();
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('page flow crash');
      });
    });
    const envelope = await until(
      () => host.envelopes.map((body) => Buffer.from(body, 'base64').toString('utf8')).find((text) => text.includes('page flow crash')),
      'an envelope with the crash',
    );
    const header = JSON.parse(envelope.split('\n')[0]);
    assert.equal(header.dsn, TEST_DSN);
    const stored = await until(async () => {
      const answer = await (await fetch(`${service.info.testUrl}envelopes`)).json();
      return answer.envelopes.find((entry) => entry.body.includes('page flow crash'));
    }, 'the dev service to store it');
    assert.equal(stored.project, '42');
    // The envelope went to the host's tunnel command, never out as a proxied fetch.
    assert.ok(commandsCalled().includes('sentry_envelope'));
    assert.ok(!host.log.some((entry) => entry.command === 'api_fetch' && String(entry.args.request?.url).includes('envelope')));
    assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  });

  it('a page without the host configuration does not start', async () => {
    const bare = await openPage(browser);
    const errors = [];
    bare.on('pageerror', (error) => errors.push(error.message));
    await bare.goto(site.url);
    await until(() => errors.length > 0, 'the start failure');
    assert.match(errors[0], /Vantorelle desktop config is missing/);
    // Nothing shows: not even the first screens index.html holds for the desktop host.
    assert.equal(await bare.locator('#root').innerText(), '');
    await bare.close();
  });
});
