// Configuration screens in Chromium: the built page under the release policy,
// the fake host bridge relaying api_fetch to the dev service, with the OAuth
// return listener and a system-browser stand-in (configHarness.mjs).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import { runtimeBuilt } from '../client/testing/runtimeBridge.mjs';
import { configHost } from './configHarness.mjs';
import { buildAndPreview, launchChromium, openPage, sleep, startDevService, until } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';
import { localRunsHost } from './localRunsHost.mjs';
import { startSecretService } from './secretService.mjs';

let service;
let site;
let browser;
let page;
let host;
let extra;
let pageErrors;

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

let local;
const outerEnv = { VANTORELLE_HOME: process.env.VANTORELLE_HOME, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS };

/** A new page with the fake host; `withLocalRuns` adds local runs on the real runtime, with a task library folder of its own. */
async function freshPage({ withLocalRuns = false } = {}) {
  extra?.close();
  await page?.close();
  await endLocalRuns();
  page = await openPage(browser, { viewport: { width: 1360, height: 900 } });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  extra = configHost(page);
  if (withLocalRuns) {
    local = {
      ...localRunsHost(page, { gatewayUrl: service.info.serverUrl.replace(/\/$/, '') }),
      library: mkdtempSync(join(tmpdir(), 'vantorelle-e2e-library-')),
      keyring: await startSecretService(),
    };
    // The bridge's runtimes take this process's environment: the folder of the user's mcp.json,
    // which the host names to the runtimes it starts, and the session bus of the keyring, where
    // each runtime process finds what an earlier one kept (a sign-in).
    process.env.VANTORELLE_HOME = join(local.bridge.home, '.vantorelle');
    process.env.DBUS_SESSION_BUS_ADDRESS = local.keyring.address;
  }
  host = await installFakeHost(page, service.info, { ...extra.commands, ...local?.commands }, local ? { localRuns: { libraryDir: local.library } } : {});
}

async function endLocalRuns() {
  if (!local) return;
  await local.dispose();
  await local.keyring.stop();
  for (const [name, value] of Object.entries(outerEnv)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  rmSync(local.library, { recursive: true, force: true });
  local = undefined;
}

beforeEach(async () => {
  await fetch(`${service.info.testUrl}reset`, { method: 'POST' });
  pageErrors = [];
  page = null;
  await freshPage();
});
afterEach(async () => {
  extra?.close();
  await page?.close();
  await endLocalRuns();
  assert.deepEqual(pageErrors, []);
});

const control = (path, body) => fetch(`${service.info.testUrl}${path}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
const fault = (body) => control('faults', body);
const open = async (path) => {
  await page.goto(new URL(path, site.url).toString());
};
const fetchesTo = (part, method) => host.log.filter((e) => e.command === 'api_fetch' && e.args.request.url.includes(part) && (!method || e.args.request.method === method));
const noViolations = async () => assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);

describe('integrations', () => {
  it('connects GitLab through the browser and the OAuth return listener, completing once', async () => {
    await open('/agent/integrations');
    await page.getByRole('button', { name: 'Connect GitLab' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connect GitLab' });
    await dialog.getByText('Vantorelle will be able to:').waitFor();
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('GitLab connected successfully.').waitFor();
    await page.getByText('Connected to gitlab.com as dev-user').waitFor();
    assert.equal(extra.opened.length, 1);
    assert.match(extra.opened[0], /\/dev-git\/authorize\?provider=gitlab/);
    const listen = host.log.filter((e) => e.command === 'oauth_return_listen');
    assert.equal(listen.length, 1);
    const connect = fetchesTo('/oauth/connections/gitlab/connect', 'POST')[0];
    assert.match(Buffer.from(connect.args.request.body, 'base64').toString(), /"returnUrl":"http:\/\/127\.0\.0\.1:\d+\/callback"/);
    assert.equal(fetchesTo('/oauth/connections/gitlab/complete', 'POST').length, 1);
    assert.equal(extra.listening('vantorelle://oauth-return'), 0);
    await page.getByRole('button', { name: 'Dismiss notification' }).click();
    await page.getByText('GitLab connected successfully.').waitFor({ state: 'detached' });
    await noViolations();
  });

  it('a declined authorisation shows its error and clears the pending card', async () => {
    await control('integrations', { nextAuthorization: 'deny' });
    await open('/agent/integrations');
    await page.getByRole('button', { name: 'Connect GitLab' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('The authorization was declined.').waitFor();
    await page.getByRole('button', { name: 'Connect GitLab' }).waitFor();
    assert.equal(fetchesTo('/complete').length, 0);
  });

  it('checks the Gitea form, connects and disconnects', async () => {
    await open('/agent/integrations');
    await page.getByRole('button', { name: 'Connect Gitea' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connect Gitea' });
    await dialog.getByLabel('Gitea server').fill('http://gitea.acme.dev');
    await dialog.getByRole('button', { name: 'Connect', exact: true }).click();
    await dialog.getByText('Enter a valid HTTPS Gitea server URL.').waitFor();
    await dialog.getByText('Enter a personal access token.').waitFor();
    await dialog.getByLabel('Gitea server').fill('gitea.acme.dev/');
    await dialog.getByText('Enter a valid HTTPS Gitea server URL.').waitFor({ state: 'detached' });
    await dialog.getByLabel('Personal access token').fill('bad');
    await dialog.getByRole('button', { name: 'Connect', exact: true }).click();
    await dialog.getByText('The Gitea server refused this token.').waitFor();
    await dialog.getByLabel('Personal access token').fill('good-token');
    await dialog.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Gitea connected successfully.').waitFor();
    await page.getByText('Connected to gitea.acme.dev as gitea-user').waitFor();
    await page.getByRole('button', { name: 'Manage Gitea' }).click();
    await page.getByRole('menuitem', { name: 'Disconnect' }).click();
    await page.getByRole('dialog', { name: 'Disconnect Gitea?' }).getByRole('button', { name: 'Disconnect' }).click();
    await page.getByText('Gitea disconnected successfully.').waitFor();
    await page.getByRole('button', { name: 'Connect Gitea' }).waitFor();
  });

  it('administrators add a GitLab bot; others see no install buttons', async () => {
    await open('/agent/integrations');
    await page.getByRole('button', { name: 'Add a GitLab bot' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a GitLab bot' });
    assert.equal(await dialog.getByLabel('Server').inputValue(), 'gitlab.com');
    const add = dialog.getByRole('button', { name: 'Add bot' });
    assert.equal(await add.isDisabled(), true);
    await dialog.getByLabel('Group').fill('/acme/platform/');
    await dialog.getByLabel('The bot’s access token (api)').fill('tok');
    await add.click();
    await page.getByText('GitLab bot added for platform.').waitFor();
    await page.getByText('GitLab bot · platform').waitFor();

    await control('shell/profile', { roles: ['member'] });
    await freshPage();
    await open('/agent/integrations');
    await page.getByText('GitHub app · acme').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Install on GitHub' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Remove acme' }).count(), 0);
  });
});

describe('environments', () => {
  it('creates an environment with two secrets, one refused: the notice names it and the page becomes its editor', async () => {
    await fault({ environments: { status: 500, method: 'PUT', path: '/secrets/BAD_TOKEN', body: { error: { code: 'vault', message: 'The vault is not reachable' } } } });
    await open('/agent/environments/new');
    await page.getByLabel('Name', { exact: true }).fill('Secrets test');
    await page.getByRole('button', { name: 'Paste .env' }).click();
    await page.getByLabel('.env text').fill("export GOOD_TOKEN='g00d'\n# comment\nBAD_TOKEN=\"b4d\"\nNODE_ENV=production");
    await page.getByRole('button', { name: 'Add variables' }).click();
    await page.getByRole('button', { name: 'Create environment' }).click();
    await page.getByText('Saved, but some secrets were not: BAD_TOKEN: The vault is not reachable').waitFor();
    await page.waitForURL(/\/agent\/environments\/env-[^/]+\/edit$/);
    const id = new URL(page.url()).pathname.split('/')[3];
    const env = await (await fetch(`${service.info.apiBaseUrl}v1/environments/${id}`)).json();
    assert.deepEqual(env.secretNames, ['GOOD_TOKEN']);
    assert.deepEqual(env.envVars, { NODE_ENV: 'production' });
    await page.getByLabel('Variable name').nth(1).waitFor();
    assert.equal(await page.getByLabel('Value of GOOD_TOKEN').getAttribute('placeholder'), 'Stored · enter a value to replace it');
  });

  it('follows a build to its failing step and adds repositories from the picker', async () => {
    await control('environments', { paceMs: 60 });
    await open('/agent/environments/new');
    await page.getByLabel('Name', { exact: true }).fill('Broken build');
    await page.getByRole('button', { name: 'Add repositories…' }).click();
    const picker = page.getByRole('dialog', { name: 'Add repositories' });
    await picker.getByRole('checkbox', { name: /acme\/web/ }).first().click();
    await picker.getByRole('checkbox', { name: /other\/web/ }).click();
    await picker.getByRole('button', { name: 'Done' }).click();
    assert.equal(await page.locator('#' + (await page.getByText('/workspace/').first().evaluate((n) => n.nextElementSibling.id))).inputValue(), 'web');
    assert.equal(await page.locator('input[id^="dir-"]').nth(1).inputValue(), 'web-2');
    await page.getByLabel('Setup script').fill('apt-get install -y jq\nmissing-tool --version');
    await page.getByRole('button', { name: 'Create environment' }).click();
    await page.waitForURL(/\/agent\/environments\/env-[^/]+$/);
    await page.getByText('Setup command 2 failed · exited with code 127', { exact: true }).waitFor();
    await page.getByText('The steps after it did not run.').waitFor();
    await page.getByText('The build failed: Setup command 2 exited with code 127.').waitFor();
    await noViolations();
  });
});

describe('automations', () => {
  it('builds one with a schedule and a code-event trigger, saves, tests it on a pull request and shows its activity', async () => {
    await open('/agent/automations/new');
    await page.getByLabel('Name', { exact: true }).fill('Review and remind');
    await page.getByLabel('How often').selectOption('weekly');
    await page.getByRole('group', { name: 'Days' }).getByRole('button', { name: 'Fri' }).click();
    await page.getByText('Mondays and Fridays at 9:00 AM').waitFor();
    await page.getByRole('button', { name: 'Code events' }).click();
    await page.getByRole('group', { name: 'Events' }).getByRole('button', { name: 'Pull request updated' }).click();
    await page.getByText('is opened or is updated').waitFor();
    await page.getByRole('button', { name: 'Add a condition' }).click();
    await page.getByLabel('Operator').selectOption('one_of');
    await page.getByLabel('Value', { exact: true }).fill('main, release');
    await page.getByLabel('Instructions').fill('Review the pull request.');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Saved', { exact: true }).waitFor();
    await page.waitForURL(/\/agent\/automations\/auto-[^/]+$/);
    const id = new URL(page.url()).pathname.split('/')[3];
    const saved = await (await fetch(`${service.info.apiBaseUrl}v1/automations/${id}`)).json();
    assert.equal(saved.enabled, false);
    assert.deepEqual(saved.triggers.map((t) => t.type), ['schedule', 'event']);
    assert.equal(saved.triggers[0].cron, '0 9 * * 1,5');
    assert.deepEqual(saved.triggers[1].filters, [{ field: 'base', op: 'one_of', value: ['main', 'release'] }]);

    await page.getByRole('button', { name: 'Test', exact: true }).click();
    const sheet = page.getByRole('dialog', { name: 'Test it' });
    await sheet.getByLabel('Pull request').fill('nope');
    await sheet.getByRole('button', { name: 'Start a test run' }).click();
    await sheet.getByText('Give a pull request number, or paste its URL.').waitFor();
    await sheet.getByLabel('Pull request').fill('https://github.com/acme/web/pull/42');
    await sheet.getByRole('button', { name: 'Start a test run' }).click();
    await sheet.getByText('Creating the task').waitFor();
    await sheet.getByText('Done · Reviewed pull request #42').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Activity' }).click();
    await page.getByRole('heading', { name: 'Activity' }).waitFor();
    await page.getByText('Test run').waitFor();
    await page.getByText(/^Done in /).waitFor();
    await noViolations();
  });

  it('shows a refused field under its step', async () => {
    await open('/agent/automations/new');
    await page.getByLabel('How often').selectOption('custom');
    await page.getByLabel('Cron expression').fill('0 9 * *');
    await page.getByLabel('Instructions').fill('Do it.');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const when = page.getByRole('listitem').filter({ has: page.getByRole('heading', { name: 'When' }) });
    await when.getByText('This schedule is not a five-field cron expression.').waitFor();
  });
});

describe('plugins', () => {
  it('installs a plugin for the team through the scope dialog', async () => {
    await open('/agent/customize');
    await page.getByRole('button', { name: 'Install Docs Writer' }).click();
    const dialog = page.getByRole('dialog', { name: 'Install Docs Writer' });
    await dialog.getByRole('radio', { name: /My team/ }).click();
    await dialog.getByRole('button', { name: 'Install' }).click();
    await page.getByText('Docs Writer installed for everyone in your team.').waitFor();
    await page.getByRole('heading', { name: 'For your team' }).waitFor();
  });

  it('installs without the dialog for a user who may install only for themselves', async () => {
    await control('plugins', { canInstallForTeam: false, canInstallForOrg: false });
    await open('/agent/customize');
    await page.getByRole('button', { name: 'Install Docs Writer' }).click();
    await page.getByText('Docs Writer installed for you.').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
  });

  it('switching a component off while the service fails once puts it back with a notice', async () => {
    await fault({ plugins: { status: 503, times: 1, method: 'PUT', path: '/components/', body: { error: { code: 'busy', message: 'Try again in a moment.' } } } });
    await open('/agent/customize?tab=rules');
    const toggle = page.getByRole('switch', { name: 'no-console rule is on for you' });
    await toggle.click();
    await page.getByText('Try again in a moment.').waitFor();
    await page.getByRole('switch', { name: 'no-console rule is on for you' }).waitFor();
    assert.equal(await page.getByRole('switch', { name: 'no-console rule is on for you' }).getAttribute('aria-checked'), 'true');
    await page.getByRole('switch', { name: 'no-console rule is on for you' }).click();
    await page.getByRole('switch', { name: 'no-console rule is off for you' }).waitFor();
    const rules = await (await fetch(`${service.info.apiBaseUrl}v1/plugins/components?kind=rule`)).json();
    assert.equal(rules.items.find((r) => r.name === 'no-console').enabled, false);
  });

  it('signs in to a tool server through the browser and the poll', async () => {
    extra.setBrowser('ignore');
    await open('/agent/customize');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('button', { name: 'Waiting for sign-in…' }).waitFor();
    assert.equal(extra.opened.length, 1);
    // The browser finishes the sign-in a moment later; the poll sees it.
    await fetch(extra.opened[0]);
    await page.getByText('Signed in. Its tools reach your next message.').waitFor();
    const start = fetchesTo('/plugins/connections', 'POST')[0];
    assert.match(Buffer.from(start.args.request.body, 'base64').toString(), /"returnUrl":"https:\/\/app\.vantorelle\.example\/agent\/customize\/connected"/);
    await page.getByRole('button', { name: 'Connect' }).waitFor({ state: 'detached' });
    await noViolations();
  });

  it('a sign-in stops at its Cancel and when the screen is left: every Connect is offered again, and nothing polls after', async () => {
    extra.setBrowser('ignore');
    // A second tool server to sign in to, beside Linear's.
    await control('plugins', { setup: { 'sentry-tools:mcp:crashes': 'connect' } });
    await fetch(`${service.info.apiBaseUrl}v1/plugins/installs`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ pluginId: 'sentry-tools', scope: 'user' }) });
    await open('/agent/customize');
    const connects = page.getByRole('button', { name: 'Connect', exact: true });
    const waiting = page.getByRole('button', { name: 'Waiting for sign-in…' });
    const polls = () => fetchesTo('/plugins/installed', 'GET').length;
    const offeredAgain = () => until(async () => (await connects.count()) === 2 && (await connects.evaluateAll((buttons) => buttons.every((b) => !b.disabled))) && (await waiting.count()) === 0, 'both Connects offered again');
    // Polling stops at once: in three poll intervals no poll goes out.
    const noMorePolls = async () => {
      const before = polls();
      await sleep(6000);
      assert.equal(polls(), before);
    };
    await until(async () => (await connects.count()) === 2, 'the two Connects');

    await connects.first().click();
    await waiting.waitFor();
    // The other server's Connect says why nothing happens, with the waiting sign-in's Cancel.
    await connects.first().click();
    await page.getByText(/is still waiting\. Cancel it to connect another server\./).waitFor();
    const started = polls();
    await until(() => polls() > started, 'a poll of the installed list');
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await offeredAgain();
    await noMorePolls();

    await connects.first().click();
    await waiting.waitFor();
    const again = polls();
    await until(() => polls() > again, 'a poll of the installed list');
    await page.getByRole('link', { name: 'Integrations' }).click();
    await page.getByRole('heading', { name: 'Integrations' }).waitFor();
    await noMorePolls();
    await page.getByRole('link', { name: 'Customize' }).click();
    await offeredAgain();
    assert.equal(fetchesTo('/plugins/connections', 'POST').length, 2);
    await noViolations();
  });

  it('an organisation without plugins says so', async () => {
    await control('plugins', { off: true });
    await open('/agent/customize');
    await page.getByText('Plugins are not available yet').waitFor();
    await page.getByText('They are not set up for your organization.').waitFor();
  });
});

describe('local MCP servers', () => {
  it('adds an SSE server that signs in with OAuth, signs in through the browser and lists it connected', { skip: !runtimeBuilt() && 'the runtime is not built' }, async () => {
    await freshPage({ withLocalRuns: true });
    extra.setBrowser('chromium');
    const url = `${service.info.serverUrl}mcp/oauth/sse`;
    await open('/agent/customize?tab=mcps&where=local');
    await page.getByText('No MCP servers on this computer yet. Add one, or edit mcp.json.').waitFor();
    await page.getByRole('button', { name: 'Add server' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add MCP server' });
    await dialog.getByRole('textbox', { name: 'Name' }).fill('dev-oauth-sse');
    await dialog.getByRole('radio', { name: /SSE/ }).click();
    await dialog.getByRole('textbox', { name: 'URL' }).fill(url);
    await dialog.getByRole('radio', { name: /OAuth · Sign in in your browser/ }).click();
    await dialog.getByRole('button', { name: 'Add server' }).click();
    // Added, then signed in at once: the browser goes through the dev identity provider's
    // sign-in and comes back to the runtime on 127.0.0.1.
    await page.getByText('Signed in to dev-oauth-sse. Its tools reach your next local task.').waitFor();
    const row = page.getByTestId('mcp-server-dev-oauth-sse');
    await row.getByText('Connected · 2 tools').waitFor();
    assert.match(await row.innerText(), /Global · sse/);
    assert.equal(extra.opened.length, 1);
    assert.equal(new URL(extra.opened[0]).searchParams.get('resource'), `${service.info.serverUrl}mcp/oauth`);
    const file = JSON.parse(readFileSync(join(process.env.VANTORELLE_HOME, 'mcp.json'), 'utf8'));
    assert.deepEqual(file.mcpServers['dev-oauth-sse'], { type: 'sse', url });
    await noViolations();
  });
});
