// Flows of the page's shell in Chromium: the built page under the release
// policy, the fake host relaying api_fetch to the dev service.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, it } from 'node:test';
import { flowEnvironment, openPage, until } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';

const env = flowEnvironment();
let service;
let site;
let browser;
let page;
let host;
let pageErrors;

const testRoute = (path, body) =>
  fetch(`${service.info.testUrl}${path}`, { method: 'POST', body: JSON.stringify(body ?? {}) }).then((r) => r.json());

/** A page with the fake host; signed in unless told otherwise. */
async function open(overrides = {}, { path = 'agent/chat', signedIn = true } = {}) {
  page = await openPage(browser, { viewport: { width: 1280, height: 800 } });
  pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  let signed = signedIn;
  host = await installFakeHost(page, service.info, {
    auth_state: () => ({ status: signed ? 'signed-in' : 'signed-out' }),
    auth_sign_in: async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      signed = true;
      return { status: 'signed-in' };
    },
    auth_sign_out: () => {
      signed = false;
      return null;
    },
    ...overrides,
  });
  await page.goto(site.url + path);
  return page;
}

const calls = (command) => host.log.filter((entry) => entry.command === command);
const fetched = (pattern) => calls('api_fetch').filter((entry) => pattern.test(entry.args.request.url));
const row = (id) => page.locator(`[data-task-id="${id}"]`);
/** The service's own record of a task. */
const serverThread = async (id) => (await (await fetch(`${service.info.testUrl}shell/threads`)).json()).threads.find((t) => t.id === id);
/** Waits until the service's record of task `id` passes `check`. */
const serverHas = (id, check, what) => until(async () => check(await serverThread(id)), what);


async function rowMenu(id, item) {
  await row(id).hover();
  await row(id).getByRole('button', { name: /^Actions for / }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

beforeEach(async () => {
  ({ service, site, browser } = env);
  await testRoute('reset');
});
afterEach(async () => {
  if (page) {
    assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
    assert.deepEqual(pageErrors, []);
    await page.close();
    page = null;
  }
});

describe('shell flows', () => {
  it('signs in with one press of Enter and lists the tasks', async () => {
    await open({}, { signedIn: false });
    await page.getByRole('heading', { name: 'Welcome to Vantorelle' }).waitFor();
    await page.getByText('Sign in or create an account').waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: /Waiting for the browser/ }).waitFor();
    await page.getByText('Finish signing in in your browser, then come back here.').waitFor();
    await row('th-welcome').waitFor();
    assert.equal(calls('auth_sign_in').length, 1);
    assert.equal(fetched(/\/v1\.0\/users\/me$/).length, 1);
    assert.ok(fetched(/\/v1\/threads\?limit=100$/).length >= 1);
    // "New session" is the placeholder title; the running task is under "Active".
    await row('th-nightly').getByText('Untitled task').waitFor();
    await page.getByRole('button', { name: /^Active/ }).waitFor();
    await row('th-fix-login').getByRole('img', { name: 'Running' }).waitFor();
    await page.getByRole('button', { name: 'Open user profile menu' }).getByText('dev@vantorelle.example').waitFor();
    // The start loads the shell's own script only: no editor, terminal or highlighter code. The
    // conversation's code blocks name the highlighter's colour variables ("--shiki-light"), which
    // are not its code.
    const scripts = await page.evaluate(() => performance.getEntriesByType('resource').filter((r) => r.initiatorType === 'script' || r.name.endsWith('.js')).map((r) => r.name));
    for (const script of scripts) {
      const text = await (await fetch(script)).text();
      assert.ok(!/xterm-helper-textarea|monaco-mouse-cursor-text|shiki(?!-light|-dark)/.test(text), `${script} carries editor, terminal or highlighter code`);
    }
    // The start asked for a pending update and found none: no button.
    assert.equal(calls('update_pending').length >= 1, true);
    assert.equal(await page.getByRole('button', { name: 'Relaunch to update' }).count(), 0);
  });

  it('loads 1,200 tasks by scrolling and stops at 1,000', async () => {
    await testRoute('shell/tasks', { count: 1200 });
    await open();
    await row('th-seed-00001').waitFor();
    const scroller = page.getByTestId('task-list');
    // Scrolled to the end until five looks in a row (0.75 s) find no new page asked for and none
    // loading: a slow page may take longer than one look to ask for the next.
    let previous = -1;
    let unchanged = 0;
    for (let rounds = 0; rounds < 200 && unchanged < 5; rounds++) {
      await scroller.evaluate((element) => element.scrollTo(0, element.scrollHeight));
      await page.waitForTimeout(150);
      const count = fetched(/cursor=/).length;
      const loading = (await page.getByText('Loading more tasks…').count()) > 0;
      unchanged = count === previous && !loading ? unchanged + 1 : 0;
      previous = count;
    }
    const pages = fetched(/cursor=/);
    assert.equal(pages.length, 9);
    assert.ok(pages.every((entry) => new URL(entry.args.request.url).searchParams.get('limit') === '100'));
    await row('th-seed-01000').waitFor();
    assert.equal(await row('th-seed-01001').count(), 0);
    const stored = await page.evaluate(() => document.querySelectorAll('[data-task-id]').length);
    assert.ok(stored < 120, `${stored} rows in the document`);
  });

  it('searches titles, clears with Escape and focuses with Ctrl+K', async () => {
    await open();
    await row('th-welcome').waitFor();
    await page.keyboard.press('Control+k');
    const search = page.getByRole('searchbox', { name: 'Search tasks' });
    // Focus may land a little after the key; a missed key fails here after 3 s.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Search tasks', null, { polling: 50 });
    assert.equal(await search.evaluate((element) => element === document.activeElement), true);
    await search.fill('LOGIN');
    await row('th-fix-login').waitFor();
    assert.equal(await row('th-welcome').count(), 0);
    await search.fill('zzz');
    await page.getByText('No tasks match your search').waitFor();
    await page.getByText('Try a different search term.').waitFor();
    await search.press('Escape');
    await row('th-welcome').waitFor();
    assert.equal(await search.inputValue(), '');
  });

  it('rename, pin and archive roll back when the service fails once', async () => {
    await open();
    await row('th-welcome').waitFor();
    const failOnce = () =>
      testRoute('faults', { 'threads.update': { status: 503, times: 1, body: { error: { code: 'unavailable', message: 'Try later' } } } });

    await failOnce();
    await row('th-welcome').getByText('Welcome to Vantorelle').dblclick();
    const field = page.getByRole('textbox', { name: 'Task name' });
    await field.fill('  Hello   there ');
    await field.press('Enter');
    await page.getByRole('alert').getByText('The task could not be renamed. Try later').waitFor();
    await row('th-welcome').getByText('Welcome to Vantorelle').waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();

    await rowMenu('th-welcome', 'Rename');
    await page.getByRole('textbox', { name: 'Task name' }).fill('Hello   there');
    await page.getByRole('textbox', { name: 'Task name' }).press('Enter');
    await row('th-welcome').getByText('Hello there').waitFor();
    // The row shows the new name before its PATCH reaches the service: the next fault is armed
    // only once the service holds the name, or the rename could take it in the pin's place.
    await serverHas('th-welcome', (t) => t.title === 'Hello there', 'the rename on the service');

    await failOnce();
    await rowMenu('th-welcome', 'Pin');
    await page.getByText('The task could not be pinned. Try later').waitFor();
    assert.equal(await page.getByRole('button', { name: /^Pinned/ }).count(), 0);
    await rowMenu('th-welcome', 'Pin');
    await page.getByRole('button', { name: /^Pinned/ }).waitFor();
    await serverHas('th-welcome', (t) => t.pinned === true, 'the pin on the service');

    await failOnce();
    await rowMenu('th-welcome', 'Archive');
    await page.getByText('The task could not be archived. Try later').waitFor();
    await row('th-welcome').waitFor();
    await rowMenu('th-welcome', 'Archive');
    await until(async () => (await row('th-welcome').count()) === 0, 'the archived row to leave');

    // The row leaves before the PATCH is answered too.
    const welcome = await serverHas('th-welcome', (t) => t.archived === true && t, 'the archive on the service');
    assert.deepEqual([welcome.title, welcome.pinned, welcome.archived], ['Hello there', true, true]);

    // The archived list, and back.
    await page.getByRole('button', { name: 'Group tasks' }).click();
    await page.getByRole('menuitem', { name: 'Archived tasks' }).click();
    await page.getByRole('list', { name: 'Archived tasks' }).locator('[data-task-id="th-welcome"]').waitFor();
    await rowMenu('th-welcome', 'Unarchive');
    await page.getByText('No archived tasks').waitFor();
    await page.getByRole('button', { name: 'Back to tasks' }).click();
    await row('th-welcome').waitFor();
  });

  it('delete keeps the dialog open for a running task and removes a finished one', async () => {
    await open();
    await row('th-fix-login').waitFor();
    await rowMenu('th-fix-login', 'Delete…');
    const dialog = page.getByRole('dialog', { name: 'Delete task?' });
    await dialog.getByText('is deleted with its history, workspace and attachments').waitFor();
    await dialog.getByRole('button', { name: 'Delete task' }).click();
    await dialog.getByText('This task is still running. Stop it, then delete it.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row('th-fix-login').waitFor();

    await row('th-welcome').click();
    await until(() => page.url().includes('threadId=th-welcome'), 'the task to be selected');
    await rowMenu('th-welcome', 'Delete…');
    await dialog.getByRole('button', { name: 'Delete task' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await row('th-welcome').count(), 0);
    assert.equal(new URL(page.url()).search, '');
  });

  it('the sidebar width survives a reload; Ctrl+B collapses and expands', async () => {
    await open();
    await row('th-welcome').waitFor();
    const handle = page.getByRole('separator', { name: 'Resize sidebar' });
    assert.equal(await handle.getAttribute('aria-valuenow'), '260');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + 300, { steps: 4 });
    assert.equal(await page.evaluate(() => localStorage.getItem('merrowfeld-code-sidebar-width')), null);
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + 300, { steps: 2 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => localStorage.getItem('merrowfeld-code-sidebar-width')), '320');
    await page.reload();
    await row('th-welcome').waitFor();
    assert.equal(await page.getByRole('separator', { name: 'Resize sidebar' }).getAttribute('aria-valuenow'), '320');

    await page.keyboard.press('Control+b');
    await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('merrowfeld-code-sidebar-collapsed')), 'true');
    await page.keyboard.press('Control+b');
    await page.getByRole('button', { name: 'Collapse sidebar' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('merrowfeld-code-sidebar-collapsed')), 'false');
  });

  it('the theme: stored, on the root element and given to the window', async () => {
    await open();
    await row('th-welcome').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
    assert.deepEqual(calls('plugin:window|set_theme').at(-1).args, { value: 'dark' });
    for (const [item, stored, windowTheme] of [['Light', 'light', 'light'], ['System', 'system', null]]) {
      await page.getByRole('button', { name: 'Open user profile menu' }).click();
      await page.getByRole('menuitemradio', { name: item }).click();
      await until(async () => (await page.evaluate(() => localStorage.getItem('merrowfeld-code-theme'))) === stored, `theme ${stored}`);
      assert.deepEqual(calls('plugin:window|set_theme').at(-1).args, { value: windowTheme });
    }
    // Chromium here prefers light: "system" resolves to it.
    assert.match(await page.evaluate(() => document.documentElement.className), /light/);
    await page.reload();
    await row('th-welcome').waitFor();
    assert.match(await page.evaluate(() => document.documentElement.className), /light/);
  });

  it('the update button: a pending version, the announcement, a failed install', async () => {
    let rejectApply = true;
    await open({
      update_pending: () => '2.0.0',
      update_apply: async () => {
        await new Promise((resolve) => setTimeout(resolve, 200));
        if (rejectApply) throw 'the update could not be installed';
        return null;
      },
    });
    const button = page.getByRole('button', { name: 'Relaunch to update' });
    await button.waitFor();
    assert.equal(await button.getAttribute('title'), 'Restart to update to 2.0.0');
    await button.click();
    await page.getByRole('button', { name: 'Updating' }).getByText('Updating…').waitFor();
    await button.waitFor();
    assert.equal(await button.isEnabled(), true);
    assert.equal(calls('update_apply').length, 1);
    rejectApply = false;
    await host.emit('vantorelle://update-available', '2.1.0');
    await until(async () => (await button.getAttribute('title')) === 'Restart to update to 2.1.0', 'the announced version');
  });

  it('thread links and menu commands from the host', async () => {
    await open();
    await row('th-welcome').waitFor();
    await host.emit('vantorelle://open-thread', 'th-fix-login');
    await until(() => page.url().endsWith('/agent/chat?threadId=th-fix-login'), 'the linked task');
    assert.equal(await row('th-fix-login').getAttribute('data-selected'), 'true');
    await host.emit('vantorelle://menu-command', 'new-task');
    await until(() => new URL(page.url()).search === '', 'the new-task home');
    await host.emit('vantorelle://menu-command', 'reload');
    await page.goto(`${site.url}somewhere/else`);
    await until(() => new URL(page.url()).pathname === '/agent/chat', 'the fallback route');
  });

  it('the task panel beside an opened task: the resizable group, its reset, maximised and closed', async () => {
    await open();
    await row('th-welcome').click();
    await page.getByRole('button', { name: 'Open workspace' }).click();
    const separator = page.getByRole('separator', { name: 'Resize the task panel' });
    await separator.waitFor();
    const panel = page.getByRole('region', { name: 'Task panel' });
    const main = await page.locator('main').boundingBox();
    const width = async () => (await panel.boundingBox()).width;
    assert.ok(Math.abs((await width()) - main.width * 0.4) < 4, `panel ${await width()} of ${main.width}`);
    const box = await separator.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x - 120, box.y + 200, { steps: 5 });
    await page.mouse.up();
    assert.ok((await width()) > main.width * 0.4 + 100);
    await until(() => page.evaluate(() => localStorage.getItem('react-resizable-panels:chat-git-layout:chat-panel:git-panel')), 'the stored layout');
    await separator.dblclick();
    await until(async () => Math.abs((await width()) - main.width * 0.4) < 4, 'the 60/40 reset');
    await page.getByRole('button', { name: 'Maximize panel' }).click();
    await until(async () => Math.abs((await width()) - main.width) < 2, 'the maximised panel');
    await page.getByRole('button', { name: 'Close panel' }).click();
    await panel.waitFor({ state: 'detached' });
    // Opened again it is no longer maximised; a configuration screen shows no panel.
    await page.getByRole('button', { name: 'Open workspace' }).click();
    await until(async () => Math.abs((await width()) - main.width * 0.4) < 4, 'the panel beside the chat');
    const firstPages = fetched(/\/v1\/threads\?limit=100$/).length;
    await page.getByRole('link', { name: 'Environments' }).click();
    await page.getByRole('region', { name: 'Environments' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Environments' }).getAttribute('aria-current'), 'page');
    assert.equal(await panel.count(), 0);
    // The layout stays mounted across routes: no second start of the poller.
    assert.equal(fetched(/\/v1\/threads\?limit=100$/).length, firstPages);
  });

  it("a sign-out the host answers late leaves nothing of the account to the next: B's pane, task list and pages are B's", async () => {
    const post = (path, body) => fetch(`${service.info.testUrl}${path}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
    const account = async (who) => {
      const name = who.toUpperCase();
      await post('shell/profile', { id: `user-${who}`, displayName: `User ${name}`, email: `${who}@vantorelle.example` });
      await post('integrations', { connections: [{ id: `conn-${who}`, providerId: who === 'a' ? 'github' : 'gitlab', status: 'active', host: who === 'a' ? 'github.com' : 'gitlab.com', login: `user-${who}` }] });
      await post('composer', { models: [{ id: `model-${who}`, modelName: `model-${who}`, displayName: `Model of ${name}`, isDefault: true }] });
    };
    // With one connection the pane names its provider.
    const provider = (name) => page.getByRole('note', { name: `Git provider: ${name}` });
    // A's 150 tasks are th-001…; B's are th-seed-00001…, so neither's rows can stand for the other's.
    await account('a');
    await fetch(`${service.info.testUrl}shell/threads`, {
      method: 'PUT',
      body: JSON.stringify({ threads: Array.from({ length: 150 }, (_, i) => ({ title: `A task ${i + 1}`, minutesAgo: i })) }),
    });
    let releaseSignOut = () => {};
    const signOutAnswered = new Promise((resolve) => (releaseSignOut = resolve));
    let signedIn = true;
    await open({
      auth_state: () => ({ status: signedIn ? 'signed-in' : 'signed-out' }),
      auth_sign_in: () => {
        signedIn = true;
        return { status: 'signed-in' };
      },
      auth_sign_out: async () => {
        await signOutAnswered;
        signedIn = false;
        return null;
      },
    });
    await row('th-001').waitFor();
    await page.getByRole('button', { name: 'Model: Model of A' }).waitFor();
    await provider('GitHub').waitFor();

    // "Log out": the host's answer is held. Meanwhile the new-task pane loads A's connections and
    // models again, and the task list A's first page.
    const asked = (pattern) => fetched(pattern).length;
    const [connectionsBefore, modelsBefore, pagesBefore] = [asked(/\/oauth\/connections$/), asked(/\/provider-keys\/models$/), asked(/\/v1\/threads\?limit=100$/)];
    await page.getByRole('button', { name: 'Open user profile menu' }).click();
    await page.getByRole('menuitem', { name: 'Log out' }).click();
    await until(() => calls('auth_sign_out').length === 1, 'the sign-out asked of the host');
    await until(() => asked(/\/oauth\/connections$/) > connectionsBefore && asked(/\/provider-keys\/models$/) > modelsBefore, 'the pane loading again');
    await page.getByRole('button', { name: 'Model: Model of A' }).waitFor();
    await until(() => asked(/\/v1\/threads\?limit=100$/) > pagesBefore, 'the first page asked for again');
    await row('th-001').waitFor();

    // The host signs out; B signs in. B's connections and models are held while the pane shows.
    await account('b');
    await post('shell/tasks', { count: 150, titlePrefix: 'B task' });
    releaseSignOut();
    await page.getByRole('heading', { name: 'Welcome to Vantorelle' }).waitFor();
    await post('faults', { connections: { held: true, delayMs: 0, times: 1 }, models: { held: true, delayMs: 0, times: 1 } });
    await page.getByRole('button', { name: /^Sign in/ }).click();
    await page.getByRole('button', { name: 'Open user profile menu' }).getByText('b@vantorelle.example').waitFor();
    await until(async () => (await (await fetch(`${service.info.testUrl}faults/held`)).json()).held === 2, "B's connections and models asked for");
    assert.equal(await page.getByRole('button', { name: 'Model: Model of A' }).count(), 0, "A's models in B's pane");
    assert.equal(await provider('GitHub').count(), 0, "A's connection in B's pane");
    await post('faults/release', {});
    await page.getByRole('button', { name: 'Model: Model of B' }).waitFor();
    await provider('GitLab').waitFor();

    // B's list, then its next page: only B's tasks.
    await row('th-seed-00001').waitFor();
    const scroller = page.getByTestId('task-list');
    await until(async () => {
      await scroller.evaluate((element) => element.scrollTo(0, element.scrollHeight));
      return fetched(/cursor=/).length >= 1 && (await page.getByText('Loading more tasks…').count()) === 0;
    }, 'the next page');
    const search = page.getByRole('searchbox', { name: 'Search tasks' });
    await search.fill('B task 150');
    await row('th-seed-00150').waitFor();
    await search.fill('A task');
    await page.getByText('No tasks match your search').waitFor();
    assert.equal(await page.locator('[data-task-id^="th-0"], [data-task-id^="th-1"]').count(), 0);
  });

  it('a 401 from the service signs the page out', async () => {
    await open();
    await row('th-welcome').waitFor();
    await testRoute('faults', { 'threads.list': { status: 401, times: 1, body: { error: 'Unauthorized' } } });
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.getByRole('heading', { name: 'Welcome to Vantorelle' }).waitFor();
  });
});
