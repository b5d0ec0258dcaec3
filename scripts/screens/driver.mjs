// Drives the real host under Xvfb for the screen tour and the start-up benchmark: a fresh home,
// the dev service on 127.0.0.1:8787 (where dev and e2e builds point), a private X display, the
// e2e screens host whose page script (tests/e2e/screens.js) follows the plan given to the dev
// service, and `import` (ImageMagick) to photograph the display at each of the page's shots.
// Every program that drives the host this way calls `ownNetwork` first, so that port 8787 is its
// own whatever else runs on the machine.
//
//   node scripts/screens/driver.mjs shots <host binary> <out dir>
//
// No browser automation: the page script runs inside the host's own web view and meets this
// driver through the dev service's /_test/screens/ routes.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchDevService } from '../../tools/dev-service/launch.mjs';
import { requireFreePorts } from '../../tests/support/ports.mjs';
import { PATIENCE_MS } from '../../tests/support/wait.mjs';
import { onWorkspaceEvent, prepareWorkspace, removeWorkspaces } from './workspace.mjs';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PORT = 8787;
export const SCREEN = { width: 1360, height: 880 };
const SERVICE = `http://127.0.0.1:${PORT}`;
export const TEST_LOCALE = { LC_ALL: 'C.UTF-8', LANG: 'C.UTF-8' };

/** Ends every child started here when the process ends. */
const children = new Set();
// The dev services' certificate folders, the driver's own: a service is killed rather than asked
// to end, so it could not remove a folder it made itself.
const certsDirs = new Map();
// The X servers: each is asked to end, since a killed one leaves its socket in /tmp/.X11-unix.
const displays = new Set();
function track(child) {
  children.add(child);
  child.once('exit', () => {
    children.delete(child);
    displays.delete(child);
  });
  return child;
}
/** Asks an X server of startDisplay's to end; resolves once it has (killed if it hangs past the usual guard). */
export function endDisplay(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolveEnd) => {
    const guard = setTimeout(() => child.kill('SIGKILL'), PATIENCE_MS);
    child.once('exit', () => {
      clearTimeout(guard);
      resolveEnd();
    });
  });
  child.kill('SIGTERM');
  return ended;
}

/** Kills every child but `keep` and asks the X servers to end; resolves once they have. */
export function stopAll({ keep = null } = {}) {
  const ending = [];
  for (const child of children) {
    if (child === keep) continue;
    if (displays.has(child)) ending.push(endDisplay(child));
    else child.kill('SIGKILL');
  }
  for (const [child, dir] of certsDirs) {
    if (child === keep) continue;
    certsDirs.delete(child);
    rmSync(dir, { recursive: true, force: true });
  }
  return Promise.all(ending);
}
process.once('exit', () => stopAll());
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

/**
 * Runs this program again where 127.0.0.1's ports are its own (scripts/isolate.sh: a network
 * namespace where the system allows one), and ends with its exit code; returns at once when it
 * runs there already. Its display and dev service are then started inside, where the host is.
 */
export function ownNetwork() {
  if (process.env.VANTORELLE_OWN_NETWORK) return;
  const run = spawnSync(join(REPO, 'scripts', 'isolate.sh'), [process.execPath, ...process.execArgv, ...process.argv.slice(1)], { stdio: 'inherit' });
  if (run.error) throw run.error;
  process.exit(run.status ?? 1);
}

/** A throw-away home with its own XDG folders and an opener that only records. */
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'vantorelle-screens-'));
  for (const dir of ['data', 'config', 'state', 'bin', 'cache']) mkdirSync(join(home, dir));
  const opener = join(home, 'bin', 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${home}/opened.txt"\n`);
  chmodSync(opener, 0o755);
  // The user's own MCP servers, for the local MCP screen: the dev service's small test server
  // (connected), one that exits at once (failed), one switched off and the dev service's server
  // that signs in with OAuth (needs sign-in).
  const stdioServer = join(REPO, 'tools', 'dev-service', 'mcp', 'stdio-server.mjs');
  mkdirSync(join(home, '.vantorelle'));
  writeFileSync(join(home, '.vantorelle', 'mcp.json'), `${JSON.stringify({
    mcpServers: {
      notes: { command: process.execPath, args: [stdioServer], description: 'Echo and add, from the dev service' },
      tracker: { command: process.execPath, args: [stdioServer, '--crash'] },
      search: { url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer ${SEARCH_TOKEN}' }, enabled: false },
      docs: { url: `http://127.0.0.1:${String(PORT)}/mcp/oauth`, description: 'Signs in with OAuth on the dev identity provider' },
    },
  }, null, 2)}\n`);
  return home;
}

export async function startDevService() {
  await requireFreePorts([PORT]);
  const certs = mkdtempSync(join(tmpdir(), 'vantorelle-screens-certs-'));
  let child;
  try {
    ({ child } = await launchDevService(['--port', String(PORT), '--tls-port', '0', '--certs', certs, '--exit-with-stdin', '--gateway-open']));
  } catch (error) {
    rmSync(certs, { recursive: true, force: true });
    throw error;
  }
  certsDirs.set(child, certs);
  return track(child);
}

/** Xvfb on a display it picks itself, sized like the main window. */
export async function startDisplay() {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  }));
  displays.add(child);
  const display = await new Promise((resolveDisplay, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not report a display in ${PATIENCE_MS / 1000} s`)), PATIENCE_MS);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      resolveDisplay(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { child, display };
}

/** The host in `home` on `display`, with `env` added; away from the session bus unless `sessionBus` (notifications). */
export function startHost(bin, { home, display, args = [], env: extra = {}, sessionBus = false }) {
  const env = {
    ...process.env,
    ...extra,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    PATH: `${join(home, 'bin')}:${process.env.PATH}`,
    // The terminals' shells keep no history: one that ends after the home was removed would
    // write it back there.
    HISTFILE: '',
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
  };
  // One locale whatever the machine's (GTK's own texts, system error messages, the page's dates).
  Object.assign(env, TEST_LOCALE);
  delete env.LANGUAGE;
  delete env.WAYLAND_DISPLAY;
  if (!sessionBus) delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = track(spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  return { child, output: () => output };
}

export async function service(path, init = {}) {
  const answer = await fetch(SERVICE + path, { ...init, headers: { 'content-type': 'application/json', ...init.headers } }).catch((error) => {
    // fetch says only "fetch failed"; the cause says what went wrong.
    throw new Error(`${path}: ${error.message}${error.cause ? ` (${error.cause.code ?? ''} ${error.cause.message})` : ''}`);
  });
  if (answer.status === 204) return null;
  const body = await answer.json();
  if (!answer.ok) throw new Error(`${path}: ${answer.status} ${JSON.stringify(body)}`);
  return body;
}

export const put = (path, body) => service(path, { method: 'PUT', body: JSON.stringify(body) });
export const post = (path, body) => service(path, { method: 'POST', body: JSON.stringify(body) });

/** The next event the page script posted, waiting up to `ms`. */
export async function nextEvent(ms) {
  const end = Date.now() + ms;
  for (;;) {
    const left = end - Date.now();
    if (left <= 0) return null;
    const event = await service(`/_test/screens/events?wait=${Math.min(left, 20_000)}`);
    if (event) return event;
  }
}

export function capture(display, file) {
  const run = spawnSync('import', ['-display', display, '-window', 'root', file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`import failed: ${run.stderr || run.error}`);
}

/** Width and height of a PNG file, from its header. */
export function pngSize(file) {
  const bytes = readFileSync(file);
  if (bytes.toString('latin1', 1, 4) !== 'PNG') throw new Error(`${file} is not a PNG`);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), bytes: bytes.length };
}

// Tasks the tour shows: a realistic list across the groups and states.
export const DEMO_TASKS = [
  { title: 'Migrate billing webhooks to the v2 events API', status: 'running', minutesAgo: 1, repositories: ['merrowfeld/billing'] },
  { title: 'Add retry with backoff to the sync worker', status: 'interrupted', minutesAgo: 9, repositories: ['merrowfeld/sync'] },
  { title: 'Q3 roadmap: search relevance experiments', pinned: true, minutesAgo: 2900, repositories: ['merrowfeld/search'] },
  { title: 'Fix flaky date-picker test in CI', minutesAgo: 14, repositories: ['merrowfeld/web'] },
  { title: 'Explain the caching layer in api-gateway', minutesAgo: 52, repositories: ['merrowfeld/api-gateway'] },
  { title: 'Bump eslint and fix the new warnings', status: 'failed', minutesAgo: 130, repositories: ['merrowfeld/web'] },
  { title: 'Refactor the settings page into sections', minutesAgo: 190, environmentId: 'env-node', environmentName: 'Node 20' },
  { title: 'Nightly dependency audit', minutesAgo: 320, source: 'automation', automation: { id: 'auto-1', name: 'Nightly triage' } },
  { title: 'Investigate memory growth in the indexer', minutesAgo: 1500, repositories: ['merrowfeld/indexer'] },
  { title: 'Add dark mode to the docs site', minutesAgo: 1700, repositories: ['merrowfeld/docs'] },
  { title: 'Write a migration for user preferences', minutesAgo: 1900, repositories: ['merrowfeld/web'] },
  { title: 'Speed up the integration test suite', minutesAgo: 3300, repositories: ['merrowfeld/api-gateway'] },
  { title: 'Review PR #482: pagination cursors', minutesAgo: 4400, repositories: ['merrowfeld/api-gateway'] },
  { title: 'Set up preview deployments', minutesAgo: 5600, environmentId: 'env-node', environmentName: 'Node 20' },
  { title: 'Document the plugin API', minutesAgo: 7000, repositories: ['merrowfeld/docs'] },
  { title: 'Profile cold start of the CLI', minutesAgo: 12000, repositories: ['merrowfeld/cli'] },
  { title: 'Triage open accessibility issues', minutesAgo: 16000, repositories: ['merrowfeld/web'] },
  { title: 'Port the report generator to streams', minutesAgo: 21000, repositories: ['merrowfeld/reports'] },
  { title: 'Add OpenTelemetry traces to checkout', minutesAgo: 30000, repositories: ['merrowfeld/billing'] },
  { title: 'Clean up feature flags from 2023', minutesAgo: 52000, repositories: ['merrowfeld/web'] },
];

/**
 * Starts everything, runs the page's plan and hands each event to `onEvent` until "done". On
 * `display` (one of startDisplay's) when given, which is left running; on a new one otherwise.
 */
// The budget guards against a hang, not a speed: the whole tour takes 2 to 4 minutes on a busy
// shared machine, more on a slow one.
export async function runPlan(bin, plan, onEvent, { timeoutMs = 900_000, hostArgs = [], hostEnv = {}, failureShot = null, prepare = null, display: given = null } = {}) {
  const home = freshHome();
  const started = {};
  const fail = (message) => {
    // What the screen showed when it went wrong helps more than any log.
    if (failureShot && started.display) {
      try {
        capture(started.display, failureShot);
        message += `\n(the screen at the failure: ${failureShot})`;
      } catch {
        // Nothing to add.
      }
    }
    return new Error(`${message}\n${started.host?.output() ?? ''}`);
  };
  try {
    await startDevService();
    await put('/_test/shell/threads', { threads: DEMO_TASKS });
    await post('/_test/screens/plan', plan);
    if (prepare) await prepare(home);
    const { display } = given ?? await startDisplay();
    started.display = display;
    started.at = Date.now();
    const host = startHost(bin, { home, display, args: hostArgs, env: hostEnv });
    started.host = host;
    const end = Date.now() + timeoutMs;
    // One listener for the host's end, whatever the number of events.
    const exited = new Promise((resolveExit) => host.child.once('exit', (code) => resolveExit({ type: 'exit', code })));
    for (;;) {
      const event = await Promise.race([nextEvent(end - Date.now()), exited]);
      if (!event) throw fail(`the page did not finish in ${timeoutMs / 1000} s`);
      if (event.type === 'exit') throw fail(`the host exited with ${event.code}`);
      if (event.type === 'error') throw fail(`the page script failed: ${event.message}`);
      if (event.type === 'log') console.error(`page: ${event.text}`);
      await onEvent(event, { display, home, startedAt: started.at, pid: host.child.pid, output: host.output });
      if (event.type === 'done') return event;
    }
  } finally {
    await stopAll({ keep: given?.child });
    removeHome(home);
    removeWorkspaces();
  }
}

/**
 * Removes a run's home. Processes that are ending (the terminals' shells writing their history,
 * the web process its shader cache) may still be writing into it: a home left behind is logged,
 * never allowed to hide how the run went.
 */
export function removeHome(home) {
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (error) {
    console.error(`left ${home} behind: ${error.message}`);
  }
}

/** Ends a GUI test run by `body` in `home`: everything stopped, the home removed, exit 0, or 1 after the failure and `details()`. */
export function finishTest(home, body, details = () => '') {
  const end = async (code) => {
    await stopAll();
    removeHome(home);
    removeWorkspaces();
    process.exit(code);
  };
  body().then(
    () => end(0),
    (error) => {
      console.error(`FAIL: ${error.message}\n${details()}`);
      return end(1);
    },
  );
}

async function shots(bin, outDir) {
  mkdirSync(outDir, { recursive: true });
  const taken = [];
  const failureShot = join(outDir, '_failure.png');
  rmSync(failureShot, { force: true });
  // SCREENS_FROM=<step name> starts the tour at that step (signed in), for working on one screen.
  const plan = process.env.SCREENS_FROM ? { mode: 'shots', from: process.env.SCREENS_FROM } : { mode: 'shots' };
  await runPlan(bin, plan, async (event, { display }) => {
    if (event.type === 'workspace') {
      onWorkspaceEvent(event, bin);
      return;
    }
    if (event.type !== 'shot') return;
    const file = join(outDir, `${event.name}.png`);
    capture(display, file);
    taken.push(file);
    await post('/_test/screens/ack', { id: event.id });
    console.log(`saved ${file}`);
  }, { failureShot, prepare: (home) => prepareWorkspace({ bin, home, gatewayUrl: SERVICE }) });
  return taken;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, bin, out] = process.argv.slice(2);
  if (command !== 'shots' || !bin || !out) {
    console.error('usage: node scripts/screens/driver.mjs shots <host binary> <out dir>');
    process.exit(2);
  }
  ownNetwork();
  shots(resolve(bin), resolve(out)).then(
    (files) => {
      console.log(`${files.length} screens saved in ${resolve(out)}`);
      process.exit(0);
    },
    (error) => {
      console.error(`screenshots: ${error.message}`);
      process.exit(1);
    },
  );
}
