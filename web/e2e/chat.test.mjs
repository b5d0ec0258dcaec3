// Flows of the chat page in Chromium: the built page under the release policy,
// the fake host relaying api_fetch to the dev service, and local runs relayed
// to the real runtime executable (when it is built). What the page sends is
// compared with the fixtures in e2e/fixtures/.
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { chatFlows, deadline, fixture, localRunsEnded, makeFolder, runtimeBuilt, sentBodies, sentBytes, stable, until } from './chatHarness.mjs';

const flows = chatFlows();
let chat;

const box = () => chat.page.getByLabel('Message Vantorelle');
const hint = () => chat.page.getByTestId('composer-hint');
const key = (name) => chat.page.keyboard.press(name);
const type = (text) => chat.page.keyboard.type(text);
/** Whether the focus is in `locator`'s element (itself or inside it). */
const holdsFocus = (locator) => locator.evaluate((el) => el === document.activeElement || el.contains(document.activeElement));
/** The focused element, as a failure names it. */
const focusedElement = () => chat.page.evaluate(() => {
  const el = document.activeElement;
  return el ? `<${el.tagName.toLowerCase()} role=${el.getAttribute('role')} aria-label=${el.getAttribute('aria-label')}>` : 'nothing';
});
/** Whether a picker's list or search field holds the focus. */
const pickerFocused = () => chat.page.evaluate(() => {
  const focused = document.activeElement;
  return !!focused && (['listbox', 'combobox'].includes(focused.getAttribute('role') ?? '') || !!focused.closest('[role="listbox"]'));
});
/** Two frames and a task: what a picker that just closed does last (it gives the focus back to its button) is done. */
const settled = () => chat.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));
/** Waits until no picker is open and the last one has given the focus back to its button. */
async function pickersClosed() {
  await until(async () => (await chat.page.getByRole('listbox').count()) === 0, 'the pickers to close', { seen: focusedElement });
  await settled();
}
/** What the composer shows, as a failure names it: the focus, an open list, the box and its hint. */
const composerSeen = async () =>
  `focus ${await focusedElement()}; ${await chat.page.getByRole('listbox').count()} lists open; the box reads ${JSON.stringify(await box().inputValue())}; the hint ${JSON.stringify(await hint().textContent())}`;
/**
 * Sends what the box holds with Enter pressed on the box itself (a picker that closed a moment
 * ago may still hand the focus back to its button, which would take a key pressed on the page).
 */
const sendFromBox = () => box().press('Enter');
/** The message box, once a picker that just closed can no longer take the focus from it. */
async function messageBox() {
  await pickersClosed();
  return box();
}
/**
 * Focuses a picker's button (as Tab would) and opens it with Enter. Keys go on once the picker
 * has taken the focus (its search field or its list, a moment after it shows): pressed before,
 * they would reach the button. A picker that just closed gives the focus back to its own button
 * a moment later, which can close the new one again: then the button is focused and pressed again.
 */
async function openPicker(name) {
  const trigger = chat.page.getByRole('button', { name });
  await pickersClosed();
  for (let attempt = 1; ; attempt++) {
    if (attempt > 1) await settled();
    await trigger.focus();
    await key('Enter');
    try {
      await until(pickerFocused, `the ${name} picker to take the focus`, { ms: attempt < 3 ? 5000 : undefined, seen: focusedElement });
      return;
    } catch (error) {
      if (attempt === 3) throw error;
      // Closed again, or never opened: start from a closed picker.
      if (await chat.page.getByRole('listbox').count()) await key('Escape');
    }
  }
}
/** Focuses a menu button and opens it with Enter; keys go on once the menu holds the focus. */
async function openMenu(name) {
  await pickersClosed();
  await chat.page.getByRole('button', { name }).focus();
  await key('Enter');
  await until(() => chat.page.evaluate(() => !!document.activeElement?.closest('[role="menu"]')), `the ${name} menu to take the focus`, { seen: focusedElement });
}
const activeOption = () => chat.page.locator('[role="option"][data-active]').getAttribute('aria-label');
const threadRuns = () => sentBodies(chat.host, 'POST', /\/v1\/threads\/[^/]+\/runs$/);
const threadStarts = () => sentBodies(chat.host, 'POST', /\/v1\/threads$/);

describe('chat page', () => {
  it('a cloud task on two repositories, chosen by keyboard alone, reaches the session as the fixture says', async () => {
    await flows.service.call('POST', '/_test/integrations', {
      connections: [
        { id: 'conn-github', providerId: 'github', status: 'active', host: 'github.com', login: 'dev-user' },
        { id: 'conn-gitlab', providerId: 'gitlab', status: 'active', host: 'gitlab.com', login: 'dev-user' },
      ],
    });
    chat = await flows.open();
    const { page } = chat;
    await until(() => page.getByRole('button', { name: 'Git provider: GitHub' }).isVisible(), 'the git provider picker');
    assert.equal(await hint().textContent(), 'Select a repository or environment to start.');

    // Git provider: GitLab, then back to GitHub.
    await openPicker('Git provider: GitHub');
    await key('ArrowDown');
    await key('Enter');
    await until(() => page.getByRole('button', { name: 'Git provider: GitLab' }).isVisible(), 'GitLab chosen');
    await openPicker('Git provider: GitLab');
    await key('Home');
    await key('Enter');

    // Two repositories: the primary by search, the second by moving down.
    await openPicker('Repository or environment');
    await type('acme/');
    await until(async () => (await page.getByRole('option', { name: 'acme/web' }).count()) === 1 && !(await page.getByText('Searching…').count()), 'the search', {
      seen: async () => `${await focusedElement()} value ${await page.evaluate(() => document.activeElement?.value)} options ${await page.getByRole('option').evaluateAll((o) => o.map((x) => x.getAttribute('aria-label')).join(','))}`,
    });
    await until(async () => (await activeOption()) === 'acme/web', 'the first repository active');
    await key('Enter');
    await key('ArrowDown');
    await key('Enter');
    await until(() => page.getByText('Repositories · 2 of 10').isVisible(), 'two chosen');
    assert.equal(await page.locator('[role="option"][aria-label="acme/web"]').textContent(), 'acme/webPrimary');
    await key('Escape');

    // The branches of both: develop for the primary, the default for the other.
    await until(() => page.getByRole('button', { name: 'Branches of 2 repositories' }).isVisible(), 'the branches picker');
    await openPicker('Branches of 2 repositories');
    await key('Enter');
    const branchSearch = page.getByRole('combobox', { name: 'Search branches…' });
    await branchSearch.waitFor();
    await until(() => holdsFocus(branchSearch), 'the branch search to take the focus', { seen: focusedElement });
    await type('devel');
    await until(async () => (await activeOption()) === 'develop', 'develop found');
    await key('Enter');
    await until(async () => (await page.locator('[role="option"][aria-label="acme/web"]').textContent())?.includes('develop'), 'develop chosen');
    await key('ArrowDown');
    await key('Enter');
    await until(async () => (await activeOption()) === 'Default (main)', 'the default branch offered');
    await key('Escape');
    await until(async () => (await activeOption()) === 'acme/api', 'back at the list');
    await key('Escape');
    await until(async () => (await page.getByRole('listbox').count()) === 0, 'the picker closed');

    // Model, effort and agent inside the box.
    await openPicker('Model: Vantorelle Large');
    await type('swift');
    await until(async () => (await activeOption()) === 'Vantorelle Swift', 'the model found');
    await key('Enter');
    await until(() => page.getByRole('button', { name: 'Model: Vantorelle Swift' }).isVisible(), 'Swift chosen');
    await openPicker('Thinking effort: High');
    assert.equal(await page.locator('[role="option"][aria-label="High"]').textContent(), 'HighDefault');
    await key('End');
    await key('Enter');
    await until(() => page.getByRole('button', { name: 'Thinking effort: Max' }).isVisible(), 'Max chosen');
    await openPicker('Thinking effort: Max');
    await key('Home');
    await key('Enter');
    await until(() => page.getByRole('button', { name: 'Thinking effort: High' }).isVisible(), 'High chosen again');
    await openPicker('Agent: Agent');
    await type('review');
    await until(async () => (await page.getByRole('option', { name: 'reviewer (acme/web)' }).count()) === 1, 'the repository agents');
    await until(async () => (await activeOption()) === 'reviewer (acme/web)', 'the web reviewer active');
    await key('Enter');

    // A skill from the mention picker, then the message.
    await (await messageBox()).focus();
    await key('/');
    const mentionDialog = page.getByRole('dialog', { name: 'Add skills, agents, tools or files' });
    await mentionDialog.waitFor();
    assert.equal(await box().inputValue(), '');
    await until(() => holdsFocus(mentionDialog), 'the mention picker to take the focus', { seen: focusedElement });
    await type('checklist');
    await until(async () => (await mentionDialog.locator('[role="option"][aria-selected="true"][aria-label*="review-checklist"]').count()) === 1, 'the skill found');
    await key('Enter');
    await until(async () => (await box().getAttribute('placeholder')) === 'What should review-checklist do?', 'the skill chosen');
    // The box takes the focus back on the next frame: typed before, the first keys would be lost.
    await until(() => holdsFocus(box()), 'the message box to take the focus back', { seen: focusedElement });
    await type('SCRIPT:hello Check the release branch');
    await until(async () => (await hint().textContent()) === 'Enter to send · Shift+Enter for a new line', 'the configuration complete');
    await key('Enter');

    await until(() => page.getByText('Hello from the scripted model gateway').isVisible(), 'the gateway answer');
    const expected = fixture('chat-cloud-repositories.json');
    assert.deepEqual(stable(threadStarts()), expected.createThread);
    assert.deepEqual(stable(threadRuns()), expected.startRun);
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'SCRIPT:hello Check the release branch');
    assert.match(page.url(), /\/agent\/chat\?threadId=/);
  });

  it('an environment task reaches the session as the fixture says', async () => {
    chat = await flows.open();
    const { page } = chat;
    await openPicker('Repository or environment');
    await type('node');
    await until(async () => (await activeOption()) === 'Node 20', 'the environment found');
    await key('Enter');
    await until(async () => (await page.getByTestId('target-picker').getAttribute('aria-label')) === 'Node 20', 'the environment chosen');
    await (await messageBox()).fill('SCRIPT:hello In the environment');
    await until(async () => (await hint().textContent()) === 'Enter to send · Shift+Enter for a new line', 'ready');
    await sendFromBox();
    await until(() => page.getByText('Hello from the scripted model gateway').isVisible(), 'the gateway answer');
    const expected = fixture('chat-cloud-environment.json');
    assert.deepEqual(stable(threadStarts()), expected.createThread);
    assert.deepEqual(stable(threadRuns()), expected.startRun);
  });

  it('a local task in a linked folder reaches the runtime as the fixture says and is answered', { skip: !runtimeBuilt() && 'the runtime is not built' }, async () => {
    const folder = makeFolder({ 'README.md': '# Shop\n' });
    const other = makeFolder({});
    try {
      chat = await flows.open({
        local: {
          folders: [
            { path: other.path, name: 'other', approvalMode: 'manual', lastUsedAt: 2 },
            { path: folder.path, name: 'shop', approvalMode: 'manual', lastUsedAt: 1 },
          ],
        },
      });
      const { page } = chat;
      await until(() => page.getByRole('radiogroup', { name: 'Where the task runs' }).isVisible(), 'the where toggle');
      // Where, by the arrow keys; then back.
      await page.getByRole('radio', { name: 'This computer' }).focus();
      await key('ArrowRight');
      await until(() => page.getByRole('radio', { name: 'Cloud' }).getAttribute('aria-checked').then((v) => v === 'true'), 'cloud chosen');
      await key('ArrowLeft');
      // The folder, from the recent ones.
      await openPicker('Folder: other');
      await key('ArrowDown');
      await key('Enter');
      await until(() => page.getByRole('button', { name: 'Folder: shop' }).isVisible(), 'the folder chosen');
      // Auto approvals ask first; keep Manual. The approvals picker is a menu button.
      await openMenu('Approvals: Manual');
      await key('End');
      await until(async () => (await chat.page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Auto', 'Auto active');
      await key('Enter');
      await page.getByRole('heading', { name: 'Turn on Auto approvals?' }).waitFor();
      await page.getByRole('button', { name: 'Keep Manual' }).focus();
      await key('Enter');
      await until(() => page.getByRole('button', { name: 'Approvals: Manual' }).isVisible(), 'still manual');

      await (await messageBox()).fill('SCRIPT:hello On this computer');
      await until(async () => (await hint().textContent()) === 'Enter to send · Shift+Enter for a new line', 'ready');
      await sendFromBox();
      await until(() => page.getByText('Hello from the scripted model gateway').isVisible(), 'the gateway answer');
      const calls = chat.runtimeLines.filter((l) => l.t === 'call' && ['createThread', 'startRun'].includes(l.method));
      assert.deepEqual(stable(calls.map(({ method, args }) => ({ method, args })), { [folder.path]: '<folder>' }), fixture('chat-local.json'));
      // Opened again from the task list, the task shows where it runs.
      await page.getByRole('button', { name: 'New task' }).click();
      await page.locator('[data-task-id]', { hasText: 'SCRIPT:hello On this computer' }).getByRole('button').first().click();
      const bar = page.getByTestId('local-task-bar');
      await bar.waitFor();
      assert.equal(await bar.getByTitle(folder.path).textContent(), `This computer · ${folder.path.split('/').at(-1)}`);
      assert.ok(await bar.getByRole('button', { name: 'Reveal' }).isVisible());
      assert.ok(await bar.getByRole('button', { name: 'Approvals: Manual' }).isVisible());
    } finally {
      folder.remove();
      other.remove();
    }
  });

  it('reduces a 5000×3000 PNG to 1568×941 before its checks, and uploads it so', async () => {
    chat = await flows.open();
    const { page } = chat;
    await page.getByTestId('composer-box').waitFor();
    // A smooth picture with a little noise in one channel, well above the 4 MB limit as a PNG,
    // handed to the file field as a user's choice would be.
    const originalSize = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 5000;
      canvas.height = 3000;
      const g = canvas.getContext('2d');
      const image = g.createImageData(5000, 3000);
      let seed = 7;
      for (let i = 0, p = 0; p < 5000 * 3000; p += 1, i += 4) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        image.data[i] = (p % 5000) & 255;
        image.data[i + 1] = 96 + ((seed >> 16) & 15);
        image.data[i + 2] = ((p / 5000) | 0) & 255;
        image.data[i + 3] = 255;
      }
      g.putImageData(image, 0, 0);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const transfer = new DataTransfer();
      transfer.items.add(new File([blob], 'wide.png', { type: 'image/png' }));
      const input = document.querySelector('[data-testid="composer-files"]');
      input.files = transfer.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return blob.size;
    });
    assert.ok(originalSize > 4_194_304, `the test picture is ${originalSize} bytes`);
    const chip = page.getByTestId('attachment');
    await until(async () => (await chip.getAttribute('data-status')) === 'ready', 'the image read');
    const size = await chip.locator('img').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [1568, 941]);

    await openPicker('Repository or environment');
    await type('acme/web');
    await until(async () => (await activeOption()) === 'acme/web', 'the repository found');
    await key('Enter');
    await key('Escape');
    await (await messageBox()).fill('SCRIPT:hello What is in the picture?');
    await until(async () => (await hint().textContent()) === 'Enter to send · Shift+Enter for a new line', 'ready');
    await sendFromBox();
    // A busy 2-core machine needs well over the usual 15 s for the thread and the upload.
    const uploads = await until(() => sentBytes(chat.host, 'POST', /\/attachments\?name=wide\.png$/).at(0), 'the upload', { seen: composerSeen });
    const bytes = uploads.bytes;
    assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
    assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [1568, 941]);
    assert.ok(bytes.length < originalSize);
    // The run is asked for once the upload has answered.
    const run = await until(() => threadRuns().at(0), 'the run');
    assert.equal(run.attachmentIds.length, 1);
    assert.equal(run.modelSupportsImages, true);
  });

  it('adds ten of eleven files with the notice, names pasted images, refuses what it cannot take', async () => {
    chat = await flows.open();
    const { page } = chat;
    const files = Array.from({ length: 11 }, (_, i) => ({ name: `note-${String(i + 1)}.md`, mimeType: 'text/markdown', buffer: Buffer.from(`# ${String(i)}\n`) }));
    await page.getByTestId('composer-files').setInputFiles(files);
    await until(async () => (await page.getByTestId('attachment').count()) === 10, 'ten attachments');
    await page.getByText('A message can include at most 10 files — only 10 added').waitFor();

    await page.getByRole('button', { name: 'Remove note-10.md' }).click();
    await page.getByRole('button', { name: 'Remove note-9.md' }).click();
    const before = Date.now();
    await (await messageBox()).focus();
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 40;
      canvas.height = 30;
      canvas.getContext('2d').fillRect(0, 0, 20, 15);
      const pixel = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const transfer = new DataTransfer();
      transfer.items.add(new File([pixel], '', { type: 'image/png' }));
      transfer.items.add(new File(['x'], '', { type: 'application/x-msdownload' }));
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
    });
    await until(async () => (await page.getByTestId('attachment').count()) === 10, 'the pasted files');
    const names = await page.getByTestId('attachment').evaluateAll((chips) => chips.map((c) => c.getAttribute('title')));
    const pasted = names.slice(8);
    const match = /^pasted-image-(\d+)-1\.png$/.exec(pasted[0]);
    assert.ok(match, `pasted name ${pasted[0]}`);
    assert.ok(Number(match[1]) >= before - 1000 && Number(match[1]) <= Date.now());
    assert.equal(pasted[1], 'Attach images, text or code, PDF, ZIP or Office documents');
    // The refused one does not count: there is room for one more.
    await page.getByTestId('composer-files').setInputFiles([{ name: 'extra.json', mimeType: 'application/json', buffer: Buffer.from('{}') }]);
    await until(async () => (await page.getByTestId('attachment').count()) === 11, 'one more fits');
    await page.getByTestId('composer-files').setInputFiles([{ name: 'twelfth.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await page.getByText('A message can include at most 10 files', { exact: true }).waitFor();
  });

  it('queues messages typed while a run streams and sends them when it ends', async () => {
    await flows.service.call('POST', '/_test/gateway/scripts', {
      slow: [{ tool: 'run_command', args: { command: 'sleep 4' } }, { text: 'The slow part is done.' }],
    });
    chat = await flows.open();
    const { page } = chat;
    await openPicker('Repository or environment');
    await type('acme/web');
    await until(async () => (await activeOption()) === 'acme/web', 'the repository found');
    await key('Enter');
    await key('Escape');
    // One repository: its branch picker, by keyboard.
    await until(() => chat.page.getByRole('button', { name: 'Branch: main' }).isVisible(), 'the default branch chosen');
    await openPicker('Branch: main');
    await type('release');
    // The chosen branch stays at the top of the list the search brings.
    await until(async () => (await chat.page.getByRole('option').evaluateAll((all) => all.map((o) => o.getAttribute('aria-label')))).join() === 'main,release/1.4', 'the release branch found');
    await key('ArrowDown');
    assert.equal(await activeOption(), 'release/1.4');
    await key('Enter');
    await until(() => chat.page.getByRole('button', { name: 'Branch: release/1.4' }).isVisible(), 'the release branch chosen');
    await (await messageBox()).fill('SCRIPT:slow run it');
    await until(async () => (await hint().textContent()) === 'Enter to send · Shift+Enter for a new line', 'ready');
    await key('Enter');
    await until(() => page.getByRole('button', { name: 'Stop response' }).isVisible(), 'the run streaming');
    assert.equal(await hint().textContent(), 'Enter to queue · sent when the current run ends');
    const queue = page.getByRole('button', { name: 'Queue message' });
    assert.equal(await queue.getAttribute('title'), 'Sent when the current run ends');
    await (await messageBox()).fill('SCRIPT:hello first follow-up');
    await key('Enter');
    await (await messageBox()).fill('SCRIPT:hello second follow-up');
    await key('Enter');
    const queued = page.getByRole('region', { name: 'Queued messages' });
    await until(async () => (await queued.locator('li').count()) === 2, 'two queued');
    assert.match(await queued.textContent(), /first follow-up.*Queued.*second follow-up.*Queued/);
    await page.getByText('The slow part is done.').waitFor();
    await until(async () => threadRuns().length === 3, 'the queued messages sent');
    assert.deepEqual(threadRuns().map((r) => r.text), ['SCRIPT:slow run it', 'SCRIPT:hello first follow-up', 'SCRIPT:hello second follow-up']);
    assert.deepEqual(threadStarts(), [{ repos: [{ url: 'https://github.com/acme/web.git', branch: 'release/1.4' }] }]);
    await until(async () => (await queued.count()) === 0, 'the queue empty');
  });
});

describe('Stop', () => {
  const THREAD = 'th-001';
  const REPLY = 'The first part of the answer, then the rest that never comes.';
  const list = () => chat.page.getByTestId('message-list');
  const stopButton = () => chat.page.getByRole('button', { name: 'Stop response' });

  // After the service's reset before each test.
  beforeEach(async () => {
    await flows.service.call('POST', '/_test/gateway/scripts', {
      'stop-waiting': [{ tool: 'run_command', args: { command: 'echo never run' } }, { text: 'Not reached: the run was stopped.' }],
      'held-reply': [{ text: REPLY, holdAfterText: 24 }],
      // The runtime reads the gateway's stream; each piece comes 8 s after the one before, so a
      // Stop lands in the middle of the reply (a later one would still keep what was shown).
      'slow-reply': [{ text: 'Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu.', delayMs: 8000 }],
    });
  });

  /** A cloud task of the service (th-001), opened in its pane. */
  async function openCloudTask(record = {}) {
    await flows.service.call('PUT', '/_test/shell/threads', { threads: [{ title: 'Stop here', repositories: ['merrowfeld/demo'], ...record }] });
    chat = await flows.open();
    await chat.page.goto(`${flows.site.url}agent/chat?threadId=${THREAD}`);
    await box().waitFor();
  }

  async function openLocalNewTask(folder) {
    chat = await flows.open({ local: { folders: [{ path: folder.path, name: 'shop', approvalMode: 'manual', lastUsedAt: 1 }] } });
    await until(() => chat.page.getByRole('button', { name: 'Folder: shop' }).isVisible(), 'the folder');
  }

  async function send(text) {
    await (await messageBox()).fill(text);
    await until(async () => ['Enter to send · Shift+Enter for a new line', null].includes(await hint().count() ? await hint().textContent() : null), 'ready to send');
    await key('Enter');
  }

  async function stop() {
    await stopButton().click();
    await until(async () => !(await stopButton().isVisible()), 'the run to end');
  }

  /** The stopped command's step: its chain and its step read as stopped, nothing as run or failed. */
  async function readsStopped(command) {
    const chain = chat.page.getByRole('button', { name: 'Stopped before it finished' });
    await until(() => chain.isVisible(), 'the stopped call', { seen: () => list().innerText() });
    const text = await list().innerText();
    for (const wrong of ['Ran a command', 'Ran command', 'Command failed', 'Running command', 'Allow']) {
      assert.ok(!text.includes(wrong), `"${wrong}" is shown: ${text}`);
    }
    if ((await chain.getAttribute('aria-expanded')) !== 'true') await chain.click();
    const step = chat.page.locator('.ac-work-chain__tool', { hasText: command });
    await step.waitFor();
    assert.equal(await step.locator('.ac-work-chain__tool-label').textContent(), 'Stopped before it finished');
    assert.match(await step.getAttribute('class'), /ac-work-chain__tool--cancelled/);
  }

  /** The text of the last response row. */
  const lastReply = () => chat.page.getByTestId('response-row').last().locator('.ac-message-row__content').innerText();

  it('while a command waits for approval, on a cloud task: the step reads as stopped, live and after a reload', async () => {
    await openCloudTask({ approvals: 'commands' });
    await send('SCRIPT:stop-waiting Run it');
    await chat.page.getByRole('group', { name: 'Approve: run_command' }).waitFor();
    // The transcript's reload after the run fails once, so what shows next is the live view.
    await flows.service.call('POST', `/_dev/agent/threads/${THREAD}/faults`, { messages: { status: 503, times: 1 } });
    await stop();
    await readsStopped('echo never run');
    await chat.page.reload();
    await readsStopped('echo never run');
  });

  it('while a command waits for approval, on a local task: the step reads as stopped, live and after a reload', { skip: !runtimeBuilt() && 'the runtime is not built' }, async () => {
    const folder = makeFolder({ 'README.md': '# Shop\n' });
    try {
      await openLocalNewTask(folder);
      await send('SCRIPT:stop-waiting Run it here');
      await chat.page.getByRole('group', { name: 'Approve: run_command' }).waitFor();
      await stop();
      await readsStopped('echo never run');
      assert.match(chat.page.url(), /threadId=local-/);
      await chat.page.reload();
      await readsStopped('echo never run');
    } finally {
      folder.remove();
    }
  });

  it('while the reply streams, on a cloud task: the streamed text is still shown after the run ends and after a reload', async () => {
    await openCloudTask();
    await send('SCRIPT:held-reply Tell me');
    const streamed = REPLY.slice(0, 24);
    // The service holds the run after these characters until it is stopped.
    await until(async () => (await list().innerText()).includes('The first part of the'), 'the first part of the reply', { seen: () => list().innerText() });
    await stop();
    await until(async () => (await lastReply()).includes(streamed), 'the streamed part after the run', { seen: lastReply });
    await chat.page.reload();
    await until(async () => (await chat.page.getByTestId('response-row').count()) > 0 && (await lastReply()).includes(streamed), 'the streamed part after a reload', { seen: lastReply });
    assert.ok(!(await lastReply()).includes('the rest that never comes'));
  });

  it('while the reply streams, on a local task: the streamed text is still shown after the run ends and after a reload', { skip: !runtimeBuilt() && 'the runtime is not built' }, async () => {
    const folder = makeFolder({ 'README.md': '# Shop\n' });
    try {
      await openLocalNewTask(folder);
      await send('SCRIPT:slow-reply Tell me here');
      await until(async () => (await chat.page.getByTestId('response-row').count()) > 0 && (await lastReply()).includes('Alpha'), 'the first piece of the reply', { seen: lastReply });
      const shown = (await lastReply()).trim();
      await stop();
      await until(async () => (await lastReply()).trim().startsWith(shown), 'the streamed part after the run', { seen: lastReply });
      // The reload ends the page's runtimes; the run must have ended there first, as it does
      // a moment after the Stop is answered.
      await localRunsEnded(chat.bridge, folder.path, new URL(chat.page.url()).searchParams.get('threadId'));
      await chat.page.reload();
      await until(async () => (await chat.page.getByTestId('response-row').count()) > 0 && (await lastReply()).trim().startsWith(shown), 'the streamed part after a reload', { seen: lastReply });
    } finally {
      folder.remove();
    }
  });

  it(
    'a local task keeps the id of the message the user sent, live and after a reload',
    { skip: !runtimeBuilt() && 'the runtime is not built' },
    async () => {
      const folder = makeFolder({ 'README.md': '# Shop\n' });
      try {
        await openLocalNewTask(folder);
        // The run's start is answered only once the row shown for the message is marked.
        const start = chat.hold({ line: (m) => m.t === 'call' && m.method === 'startRun' });
        await send('SCRIPT:hello Keep my id');
        await deadline(start.arrived, 'the run start asked of the runtime');
        // The message as the page shows it at once, before the runtime has answered.
        const request = chat.page.getByTestId('request-row').first();
        await request.waitFor();
        const live = await request.getAttribute('data-message-id');
        await request.evaluate((el) => (el.__shownAtSend = true));
        start.release();
        await chat.page.getByText('Hello from the scripted model gateway').waitFor();
        const started = chat.runtimeLines.find((line) => line.t === 'call' && line.method === 'startRun');
        assert.equal(started.args[1].input.id, live);
        // The transcript read after the run has come back and been drawn: the row is the one shown at send, not drawn anew.
        const afterRun = () => chat.runtimeLines.slice(chat.runtimeLines.indexOf(started)).filter((line) => line.t === 'call' && line.method === 'getTranscript');
        await until(() => afterRun().some((line) => chat.runtimeAnswers.has(line.id)), 'the transcript read after the run');
        await until(async () => !(await chat.page.getByRole('button', { name: 'Stop response' }).isVisible()), 'the run to end');
        await chat.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        assert.equal(await chat.page.getByTestId('request-row').first().getAttribute('data-message-id'), live);
        assert.equal(await chat.page.getByTestId('request-row').first().evaluate((el) => el.__shownAtSend === true), true);
        await chat.page.reload();
        await chat.page.getByText('Hello from the scripted model gateway').waitFor();
        assert.equal(await chat.page.getByTestId('request-row').first().getAttribute('data-message-id'), live);
      } finally {
        folder.remove();
      }
    },
  );
});

