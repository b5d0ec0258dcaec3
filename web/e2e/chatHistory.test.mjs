// Flows of a task's conversation over time, in Chromium against the dev
// service (cloud tasks) and the real runtime through the fake host (local
// tasks): a follow-up from the new-task pane continues the task it created,
// in a task longer than a page every message stays shown, once and in
// order, through a run, a Stop and "load older", and "Try Again" pressed on an
// earlier failure while a reply streams leaves that reply to stream to its end.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, it } from 'node:test';
import { answerScripts, chatFlows, deadline, makeFolder, nth, request, runtimeBuilt, seedCloudTask, seedLocalTask, sentBodies, until } from './chatHarness.mjs';

const flows = chatFlows();
let chat;
let folder;

beforeEach(async () => {
  await flows.service.call('POST', '/_test/gateway/scripts', answerScripts(90));
  folder = makeFolder({ 'README.md': '# Shop\n' });
});
afterEach(() => {
  folder.remove();
});

const RUNTIMES = [
  { runtime: 'cloud', skip: false },
  { runtime: 'local', skip: !runtimeBuilt() && 'the runtime is not built' },
];
const LONG_RUNS = 76;

const localOptions = () => ({ local: { folders: [{ path: folder.path, name: 'shop', approvalMode: 'auto', lastUsedAt: 1 }] } });

/**
 * The message box, once it takes a message (its send or queue button is enabled; the hint may
 * give way to the last run's error). Enter is pressed on the box itself: a picker that closed a
 * moment ago may still hand the focus back to its button.
 */
async function send(text) {
  const { page } = chat;
  const box = page.getByLabel('Message Vantorelle');
  await box.fill(text);
  await until(() => page.getByRole('button', { name: /^(Send|Queue) message$/ }).isEnabled(), 'the composer to take the message', { seen: composerSeen });
  await box.press('Enter');
}

/** What the composer shows, as a failure names it. */
async function composerSeen() {
  const { page } = chat;
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);
  const box = await page.getByLabel('Message Vantorelle').inputValue();
  const hint = page.getByTestId('composer-hint');
  const shown = (await hint.count()) > 0 ? `the hint ${JSON.stringify(await hint.textContent())}` : `no hint, the alerts ${JSON.stringify(await page.getByRole('alert').allInnerTexts())}`;
  return `focus on ${JSON.stringify(focused)}; ${await page.getByRole('listbox').count()} lists open; the box reads ${JSON.stringify(box)}; ${shown}`;
}

/** Waits until no run streams (the Stop button is gone). */
const runEnded = () => until(async () => (await chat.page.getByRole('button', { name: 'Stop response' }).count()) === 0, 'the run to end');

/** The rows of the conversation in the document, each with its kind and the Q/A number it names. */
function shownRows() {
  return chat.page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="message-list"] [data-key]')].map((item) => {
      const request = item.querySelector('[data-testid="request-row"]');
      // The message's own text, without the row's labels and times.
      const text = [...item.querySelectorAll('[data-testid="markdown-content"]')].map((el) => el.textContent).join(' ');
      const marker = request ? /(?<![A-Za-z0-9])Q(\d{3})(?!\d)/.exec(text) : /(?<![A-Za-z0-9])A(\d{3})(?!\d)/.exec(text);
      return { key: item.dataset.key, index: Number(item.dataset.index ?? -1), marker: marker ? `${request ? 'Q' : 'A'}${marker[1]}` : null };
    }),
  );
}

/** The markers a conversation of `runs` finished runs shows, in order. */
const expectedMarkers = (runs) => Array.from({ length: runs }, (_, i) => [`Q${nth(i + 1)}`, `A${nth(i + 1)}`]).flat();

/**
 * Scrolls up as a user does until the task's first message is at the top (every older page
 * loaded). A view already at the top does not scroll, and so asks for nothing: like a user, it
 * goes down a little and up again.
 */
async function scrollToFirst() {
  const { page } = chat;
  const scroller = page.locator('.ac-message-list-scroll');
  const box = await scroller.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await until(
    async () => {
      if ((await scroller.evaluate((el) => el.scrollTop)) < 1) await page.mouse.wheel(0, 400);
      await page.mouse.wheel(0, -5000);
      const rows = await shownRows();
      return rows.some((row) => row.index === 0 && row.marker === 'Q001');
    },
    'the first message at the top of the conversation',
    {
      every: 100,
      seen: async () => {
        const first = await page.evaluate(() => document.querySelector('[data-testid="message-list"] [data-key]')?.textContent?.slice(0, 200));
        return `${JSON.stringify((await shownRows()).slice(0, 3))}; the first row reads ${JSON.stringify(first)}`;
      },
    },
  );
}

/**
 * Every row of the conversation from the first to the newest, read while the view steps down
 * through the list (only the rows near the view are in the document).
 */
async function everyRow() {
  const { page } = chat;
  const seen = new Map();
  const height = await page.locator('.ac-message-list-scroll').evaluate((el) => el.clientHeight);
  for (let top = 0; ; top += Math.floor(height / 2)) {
    const end = await deadline(
      page.locator('.ac-message-list-scroll').evaluate(async (el, to) => {
        el.scrollTop = to;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      }, top),
      `the conversation drawn scrolled to ${top}`,
    );
    for (const row of await shownRows()) seen.set(row.index, row);
    if (end) break;
  }
  const rows = [...seen.values()].sort((a, b) => a.index - b.index);
  assert.deepEqual(rows.map((row) => row.index), rows.map((_, i) => i), 'every row of the list was read');
  assert.equal(new Set(rows.map((row) => row.key)).size, rows.length, 'each message is one row');
  return rows;
}

/** The page's reads of the transcript so far (cloud: messages pages; local: getTranscript calls). */
function transcriptReads(runtime) {
  if (runtime === 'cloud') {
    return chat.host.log
      .filter((entry) => entry.command === 'api_fetch' && /\/messages\?/.test(entry.args.request.url))
      .map((entry) => ({ done: !chat.fetchPending(entry.args.id) }));
  }
  return chat.runtimeLines.filter((line) => line.t === 'call' && line.method === 'getTranscript').map((line) => ({ done: chat.runtimeAnswers.has(line.id) }));
}

/** Waits for the transcript read back after a run: reads after the first `before`, all answered. */
async function readBackAfter(runtime, before) {
  await until(() => {
    const reads = transcriptReads(runtime).slice(before);
    return reads.length > 0 && reads.every((read) => read.done);
  }, 'the transcript read back after the run');
  // Two frames for the list to draw what came.
  await deadline(
    chat.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))),
    'the conversation drawn after the read back',
  );
}

/** A long task of LONG_RUNS runs, opened in the page. */
async function openLongTask(runtime) {
  if (runtime === 'cloud') {
    const thread = await seedCloudTask(flows.service, LONG_RUNS);
    chat = await flows.open({ path: `agent/chat?threadId=${thread.id}` });
  } else {
    chat = await flows.open(localOptions());
    const thread = await seedLocalTask(chat.bridge, folder.path, LONG_RUNS);
    await chat.page.goto(`${flows.site.url}agent/chat?threadId=${thread.id}`);
  }
  await chat.page.getByText(`Answer A${nth(LONG_RUNS)} here.`).waitFor();
}

describe('a task conversation over time', () => {
  for (const { runtime, skip } of RUNTIMES) {
    it(`${runtime}: a follow-up from the new-task pane continues the task it created, in one view`, { skip }, async () => {
      chat = await flows.open(runtime === 'local' ? localOptions() : {});
      const { page } = chat;
      if (runtime === 'cloud') {
        await page.getByRole('button', { name: 'Repository or environment' }).click();
        await page.keyboard.type('acme/web');
        await page.getByRole('option', { name: 'acme/web' }).click();
        await until(async () => (await page.getByTestId('target-picker').getAttribute('aria-label')) === 'acme/web', 'the repository chosen');
        if (await page.getByRole('listbox').count()) await page.keyboard.press('Escape');
      } else {
        await page.getByRole('button', { name: 'Folder: shop' }).waitFor();
      }
      // The task is created while the view shows the first message: the view must stay the one shown.
      const creation = chat.hold(
        runtime === 'cloud'
          ? { fetch: (r) => r.method === 'POST' && /\/v1\/threads$/.test(r.url) }
          : { line: (m) => m.t === 'call' && m.method === 'createThread' },
      );
      await send(request(1));
      await deadline(creation.arrived, 'the request that creates the task', { seen: composerSeen });
      const view = page.locator('.ac-chat-view');
      await view.waitFor();
      await view.evaluate((el) => (el.dataset.e2eKept = 'yes'));
      creation.release();
      await page.getByText('Answer A001 here.').waitFor();
      await runEnded();
      await until(() => /\/agent\/chat\?threadId=/.test(page.url()), 'the address of the new task');

      await send(request(2));
      await page.getByText('Answer A002 here.').waitFor();
      await runEnded();

      const rows = await shownRows();
      assert.deepEqual(rows.map((row) => row.marker), ['Q001', 'A001', 'Q002', 'A002']);
      assert.equal(await view.getAttribute('data-e2e-kept'), 'yes', 'the conversation view was not rebuilt');
      // One task was created, and both runs went to it.
      if (runtime === 'cloud') {
        assert.equal(sentBodies(chat.host, 'POST', /\/v1\/threads$/).length, 1);
        const runs = chat.host.log.filter((e) => e.command === 'api_fetch' && e.args.request.method === 'POST' && /\/v1\/threads\/[^/]+\/runs$/.test(e.args.request.url));
        assert.equal(new Set(runs.map((e) => e.args.request.url)).size, 1);
        assert.equal(runs.length, 2);
      } else {
        const lines = chat.runtimeLines.filter((l) => l.t === 'call');
        assert.equal(lines.filter((l) => l.method === 'createThread').length, 1);
        const starts = lines.filter((l) => l.method === 'startRun');
        assert.deepEqual(starts.map((l) => l.args[0]), [starts[0].args[0], starts[0].args[0]]);
      }
      const threadId = new URL(page.url()).searchParams.get('threadId');
      const listed = page.locator('[data-task-id]', { hasText: request(1) });
      await until(async () => (await listed.count()) === 1, 'the new task in the task list');
      assert.equal(await listed.getAttribute('data-task-id'), threadId);
      assert.equal(await page.locator('[data-task-id]', { hasText: request(2) }).count(), 0, 'no second task');
    });

    it(`${runtime}: in a task of ${LONG_RUNS * 2} messages, a send and its run leave every message shown once and in order`, { skip }, async () => {
      await openLongTask(runtime);
      const reads = transcriptReads(runtime).length;
      await send(request(LONG_RUNS + 1));
      await chat.page.getByText(`Answer A${nth(LONG_RUNS + 1)} here.`).waitFor();
      await runEnded();
      await readBackAfter(runtime, reads);
      await scrollToFirst();
      const rows = await everyRow();
      assert.deepEqual(rows.map((row) => row.marker), expectedMarkers(LONG_RUNS + 1));
    });

    it(`${runtime}: a Stop while an older page loads leaves older pages loadable`, { skip }, async () => {
      await openLongTask(runtime);
      await send(request(LONG_RUNS + 1, 'slow-command'));
      await chat.page.getByRole('button', { name: 'Stop response' }).waitFor();
      const older = chat.hold(
        runtime === 'cloud'
          ? { fetch: (r) => r.method === 'GET' && /\/messages\?.*beforeSeq=/.test(r.url) }
          : { line: (m) => m.t === 'call' && m.method === 'getTranscript' && m.args[1]?.beforeSeq !== undefined && m.args[1]?.fromSeq === undefined },
      );
      let arrived = false;
      void older.arrived.then(() => (arrived = true));
      const { page } = chat;
      const box = await page.locator('.ac-message-list-scroll').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await until(async () => {
        if (!arrived) await page.mouse.wheel(0, -5000);
        return arrived;
      }, 'an older page asked for', { every: 100 });
      const reads = transcriptReads(runtime).length;
      await page.getByRole('button', { name: 'Stop response' }).click();
      await runEnded();
      await readBackAfter(runtime, reads);
      older.release();
      await scrollToFirst();
      const rows = await everyRow();
      // The stopped run's request is the last message that names a number; what it left after it is not counted here.
      assert.deepEqual(rows.map((row) => row.marker).filter(Boolean), [...expectedMarkers(LONG_RUNS), `Q${nth(LONG_RUNS + 1)}`]);
    });
  }
});

describe('an earlier failure beside the reply that streams', () => {
  const THREAD = 'th-001';
  // Long enough, at a quarter of a second a piece, to be streaming still while the test presses.
  const LONG_REPLY = Array.from({ length: 30 }, (_, i) => `Part ${i + 1} of the long answer.`).join(' ');
  const lastWords = 'Part 30 of the long answer.';

  it('cloud: "Try Again" on the failed reply, pressed while a reply streams, leaves that reply streamed to its end and the run ended; a message queued meanwhile is sent', async () => {
    await flows.service.call('POST', '/_test/gateway/scripts', {
      'busy-model': [{ status: 503, message: 'The model is busy right now' }],
      'long-reply': [{ text: LONG_REPLY, delayMs: 250 }],
    });
    await flows.service.call('PUT', '/_test/shell/threads', { threads: [{ title: 'Try again here', repositories: ['merrowfeld/demo'] }] });
    chat = await flows.open({ path: `agent/chat?threadId=${THREAD}` });
    const { page } = chat;
    const list = page.getByTestId('message-list');
    const seen = () => list.innerText();

    await send('SCRIPT:busy-model First try');
    await until(async () => (await list.innerText()).includes('The model is busy right now'), 'the failed reply', { seen });
    await runEnded();
    const failed = page.getByTestId('response-row').filter({ hasText: 'The model is busy right now' });
    const tryAgain = failed.getByRole('button', { name: 'Try Again' });
    const retry = failed.getByRole('button', { name: 'Retry' });
    await until(async () => (await tryAgain.isEnabled()) && (await retry.isEnabled()), 'Try Again and Retry offered on the failed reply', { seen });

    await send('SCRIPT:long-reply Tell me the long story');
    await until(async () => (await list.innerText()).includes('Part 1 of the long answer'), 'the first words of the reply', { seen });
    // The user presses Try Again on the earlier failure while the reply streams (a disabled
    // button takes the press and does nothing).
    await tryAgain.click({ force: true });
    assert.equal(await page.getByRole('button', { name: 'Stop response' }).count(), 1, 'the reply still streamed when Try Again was pressed');
    const whileStreaming = [await tryAgain.isDisabled(), await retry.isDisabled()];
    await send(request(1));
    const queued = page.getByRole('region', { name: 'Queued messages' });
    await until(async () => (await queued.locator('li').count()) === 1, 'the message queued', { seen: composerSeen });

    await until(async () => (await list.innerText()).includes(lastWords), 'the reply streamed to its end', { seen });
    await page.getByText('Answer A001 here.').waitFor();
    await runEnded();
    const runs = (await flows.service.call('GET', `/_dev/agent/threads/${THREAD}`)).runs;
    assert.deepEqual(runs.map((run) => run.status), ['failed', 'completed', 'completed'], 'every run ended, none was retried');
    assert.equal(sentBodies(chat.host, 'POST', /\/runs\/[^/]+\/try-again$/).length, 0);
    assert.equal(await queued.count(), 0, 'the queue is empty');
    assert.deepEqual(whileStreaming, [true, true], 'Try Again and Retry waited while the reply streamed');
    // Once no run is active, both are offered again.
    await until(async () => (await tryAgain.isEnabled()) && (await retry.isEnabled()), 'Try Again and Retry offered again', { seen });
  });
});
