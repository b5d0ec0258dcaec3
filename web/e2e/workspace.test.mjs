// Page flows of the workspace screens against the dev service's cloud
// workspace: the built screens under the release content security policy,
// with the bridge host of the policy mapped to the dev service.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { buildAndPreview, launchChromium, openContext, OUT_DIR, startDevService, until } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';

const BRIDGE_HOST = 'bridge.staging.vantorelle.example';
const THREAD = 'th-welcome';
const README = '/workspace/app/README.md';

let service;
let site;
let browser;
let context;
let page;
let pageErrors;

async function control(name, body = {}) {
  const res = await fetch(`${service.info.testUrl}ide/${name}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200, `${name}: ${res.status}`);
  return res.json();
}
const serviceState = async () => (await fetch(`${service.info.testUrl}ide/state`)).json();
const fileOnService = async (path) => (await serviceState()).workspaces.find((w) => w.threadId === THREAD)?.files[path];


before(async () => {
  service = await startDevService(['--dns-name', BRIDGE_HOST]);
  site = await buildAndPreview({ input: { workspace: join(import.meta.dirname, 'workspace', 'index.html') }, outDir: join(OUT_DIR, 'workspace') });
  browser = await launchChromium([`--host-resolver-rules=MAP ${BRIDGE_HOST} 127.0.0.1:${service.info.tlsPort}`]);
});
after(async () => {
  await browser?.close();
  await site?.close();
  service?.stop();
});

beforeEach(async () => {
  await fetch(`${service.info.testUrl}reset`, { method: 'POST' });
  await control('config', { bridgeUrl: `https://${BRIDGE_HOST}` });
  context = await openContext(browser, { ignoreHTTPSErrors: true });
  page = await context.newPage();
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await installFakeHost(page, service.info);
});
afterEach(async () => {
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  assert.deepEqual(pageErrors, []);
  await context?.close();
});

async function openReadme() {
  await page.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
  await page.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').click();
  await page.locator('.monaco-editor .view-lines').getByText('# Demo app').waitFor();
}

async function typeAtEnd(text) {
  await page.locator('.monaco-editor .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

describe('workspace flows', () => {
  it('browses, opens, edits and saves a file of the cloud workspace', async () => {
    await openReadme();
    await page.getByRole('treeitem', { name: /src/ }).first().click();
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('greet.ts').waitFor();
    await typeAtEnd('Saved from the page.\n');
    await page.getByTestId('unsaved').waitFor();
    await page.keyboard.press('Control+s');
    await until(async () => (await fileOnService(README))?.endsWith('Saved from the page.\n'), 'the saved text on the service');
    await page.getByTestId('unsaved').waitFor({ state: 'detached' });
    // The change shows in the Changes tab, with its diff.
    await page.locator('[data-harness-tab="changes"]').click();
    await page.getByRole('tree', { name: 'Changed files' }).getByText('README.md').click();
    await page.locator('.monaco-diff-editor').waitFor();
    await page.getByText('1 file').first().waitFor();
  });

  it('a heavy folder is greyed but opens when the user opens it; a download tells of itself for its 2 s', async () => {
    await control('write', { threadId: THREAD, path: '/workspace/app/node_modules/left-pad/index.js', text: 'module.exports = pad;\n' });
    await page.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
    const tree = page.getByRole('tree', { name: 'Workspace files' });
    const heavy = tree.getByRole('treeitem', { name: /^node_modules/ });
    await heavy.waitFor();
    const colour = (row) => row.locator('span.truncate').evaluate((el) => getComputedStyle(el).color);
    assert.notEqual(await colour(heavy), await colour(tree.getByRole('treeitem', { name: /^src/ }).first()), 'the heavy folder is muted');
    assert.equal(await heavy.getAttribute('aria-expanded'), 'false');
    await heavy.click();
    await tree.getByRole('treeitem', { name: /^left-pad/ }).waitFor();
    assert.equal(await heavy.getAttribute('aria-expanded'), 'true');
    await tree.getByRole('treeitem', { name: /^left-pad/ }).click();
    await tree.getByRole('treeitem', { name: /^index\.js/ }).waitFor();

    // The notice stays after the file has been handed over, and goes after 2 s.
    const readme = tree.getByRole('treeitem', { name: /^README\.md/ });
    await readme.click({ button: 'right' });
    const download = page.waitForEvent('download');
    await page.getByRole('menuitem', { name: 'Download' }).click();
    await download;
    await page.getByText('Downloading README.md…').waitFor();
    await page.getByText('Downloading README.md…').waitFor({ state: 'detached' });
  });

  it('offers Reload and Overwrite when the service changed the file, and overwrite wins', async () => {
    await openReadme();
    await typeAtEnd('Mine.\n');
    await control('write', { threadId: THREAD, path: README, text: 'Theirs.\n' });
    await page.getByText('README.md changed on disk. Your unsaved edits are kept.').waitFor();
    await page.keyboard.press('Control+s');
    await page.getByText('README.md changed on disk since you opened it.').waitFor();
    await page.getByRole('button', { name: 'Reload' }).waitFor();
    await page.getByRole('button', { name: 'Overwrite' }).click();
    await until(async () => (await fileOnService(README))?.endsWith('Mine.\n'), 'the overwrite on the service');
    assert.match(await fileOnService(README), /^# Demo app/);
    await page.getByText('changed on disk since you opened it.').waitFor({ state: 'detached' });
  });

  it('a lost connection resumes without losing a draft', async () => {
    await openReadme();
    await typeAtEnd('Draft kept.\n');
    await control('drop', { threadId: THREAD });
    await page.getByText('Connection lost. Reconnecting…').waitFor();
    await page.getByText('Connection lost. Reconnecting…').waitFor({ state: 'detached' });
    await page.getByTestId('unsaved').waitFor();
    await page.locator('.monaco-editor .view-lines').getByText('Draft kept.').waitFor();
    // Events still arrive after the resume: a file written by the service appears in the tree.
    await control('write', { threadId: THREAD, path: '/workspace/app/after-resume.md', text: 'x' });
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('after-resume.md').waitFor();
    const sockets = (await serviceState()).workspaces[0].sockets;
    assert.equal(sockets, 1);
  });

  it('an unsaved draft survives a reload, marked unsaved; after a change on disk it opens with the banner', async () => {
    await openReadme();
    await typeAtEnd('Kept over the reload.\n');
    await page.getByTestId('unsaved').waitFor();
    await page.reload();
    // The tab comes back on its own, with the draft and the unsaved mark.
    await page.getByRole('tab', { name: /README\.md/ }).getByTestId('unsaved').waitFor();
    await page.locator('.monaco-editor .view-lines').getByText('Kept over the reload.').waitFor();
    assert.equal(await page.getByText('changed on disk').count(), 0);
    assert.match(await fileOnService(README), /^# Demo app/);
    assert.doesNotMatch(await fileOnService(README), /Kept over the reload/);
    await control('write', { threadId: THREAD, path: README, text: 'Theirs.\n' });
    await page.reload();
    await page.getByText('README.md changed on disk. Your unsaved edits are kept.').waitFor();
    await page.locator('.monaco-editor .view-lines').getByText('Kept over the reload.').waitFor();
    // Saving the draft ends it: the next page opens the file as it is on disk.
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('README.md changed on disk since you opened it.').waitFor();
    await page.getByRole('button', { name: 'Overwrite' }).click();
    await page.getByTestId('unsaved').waitFor({ state: 'detached' });
    await page.reload();
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').waitFor();
    assert.equal(await page.getByRole('tab', { name: /README\.md/ }).count(), 0);
  });

  it('two pages on one task see each other’s draft, and a save in one ends it in both', async () => {
    await openReadme();
    const other = await context.newPage();
    other.on('pageerror', (error) => pageErrors.push(error.message));
    await installFakeHost(other, service.info);
    await other.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
    await other.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').click();
    await other.locator('.monaco-editor .view-lines').getByText('# Demo app').waitFor();
    await typeAtEnd('Typed in the first page.\n');
    await other.locator('.monaco-editor .view-lines').getByText('Typed in the first page.').waitFor();
    await other.getByTestId('unsaved').waitFor();
    await other.getByRole('button', { name: 'Save', exact: true }).click();
    await other.getByTestId('unsaved').waitFor({ state: 'detached' });
    await page.getByTestId('unsaved').waitFor({ state: 'detached' });
    assert.match(await fileOnService(README), /Typed in the first page\./);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('vantorelle-editor-draft:'))), []);
    await page.reload();
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').waitFor();
    assert.equal(await page.getByRole('tab', { name: /README\.md/ }).count(), 0);
    assert.deepEqual(await other.evaluate(() => window.__policyViolations), []);
    await other.close();
  });

  it('"Upload files…" asks before replacing a file of the same name', async () => {
    await page.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
    const tree = page.getByRole('tree', { name: 'Workspace files' });
    await tree.getByText('README.md').waitFor();
    const upload = async (files) => {
      const chooser = page.waitForEvent('filechooser');
      await tree.getByRole('treeitem').first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Upload files…' }).click();
      await (await chooser).setFiles(files);
    };
    const file = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });
    await upload([file('README.md', 'Uploaded.\n')]);
    const dialog = page.getByRole('alertdialog', { name: 'Overwrite README.md?' });
    await dialog.getByText('README.md already exists in /workspace/app. Uploading replaces it.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.match(await fileOnService(README), /^# Demo app/);
    await upload([file('README.md', 'Uploaded.\n'), file('NOTES.md', 'New.\n')]);
    await page.getByRole('alertdialog', { name: 'Overwrite README.md?' }).getByRole('button', { name: 'Overwrite' }).click();
    await page.getByText('Uploaded 2 files').waitFor();
    assert.equal(await fileOnService(README), 'Uploaded.\n');
    assert.equal(await fileOnService('/workspace/app/NOTES.md'), 'New.\n');
    // A name the folder does not have yet goes up without a question.
    await upload([file('OTHER.md', 'x')]);
    await page.getByText('Uploaded OTHER.md').waitFor();
    assert.equal(await page.getByRole('alertdialog').count(), 0);
  });

  it('with a filter typed, the matches come back after a resync and after a reconnect, without the filter being edited', async () => {
    await page.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').waitFor();
    const filter = page.getByRole('searchbox', { name: 'Filter files' });
    await filter.fill('greet');
    const matches = page.getByRole('listbox', { name: 'Matching files' });
    await matches.getByRole('option', { name: /^greet\.ts/ }).waitFor();

    // A file arrives without a report of its own; the service then asks for a resync.
    await control('files', { threadId: THREAD, files: { 'src/greeting.ts': 'export {};\n' } });
    await control('frame', { threadId: THREAD, frame: { type: 'files.resync' } });
    await matches.getByRole('option', { name: /^greeting\.ts/ }).waitFor();
    await matches.getByRole('option', { name: /^greet\.ts/ }).waitFor();

    // The connection is lost and comes back with a new session: the matches come back again.
    await control('files', { threadId: THREAD, files: { 'docs/greetings.md': '# Hello\n' } });
    await control('drop', { threadId: THREAD });
    await page.getByText('Connection lost. Reconnecting…').waitFor({ state: 'detached' });
    await matches.getByRole('option', { name: /^greetings\.md/ }).waitFor();
    assert.equal(await filter.inputValue(), 'greet');
    assert.equal(await page.getByText('Indexing files…').count(), 0);
  });

  it('shows why the workspace cannot open and recovers with Try again', async () => {
    await control('faults', { ideSession: { status: 409, body: { error: { code: 'ide_unavailable', reason: 'no_workspace' } }, times: 1 } });
    await page.goto(`${site.url}e2e/workspace/index.html?threadId=${THREAD}`);
    await page.getByText("The workspace starts with the task's next message.").waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('tree', { name: 'Workspace files' }).getByText('README.md').waitFor();
  });
});
