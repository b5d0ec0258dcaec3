// A local task's run notices in the real host, with the window in the background: the driver
// starts a run in a linked folder from a runtime process of its own (as another window would),
// the page follows it, and the host turns its notices into desktop notifications that the test
// notification server records. Run by e2e_task_notice.sh on a private X display and session bus.
//
//   node tests/gui/task_notice.mjs <screens host> <runtime> <notification server>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { finishTest, freshHome, nextEvent, ownNetwork, post, PORT, startDevService, startHost } from '../../scripts/screens/driver.mjs';
import { PATIENCE_MS, STEP_MS, sleep, until } from '../support/wait.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const [hostBin, runtimeBin, serverBin] = process.argv.slice(2).map((file) => resolve(file));
const SCRIPT = 'notice-notes';
const TITLE = 'Write the notes for the release';

const children = new Set();
function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
process.once('exit', () => { for (const child of children) child.kill('SIGKILL'); });

/** Waits for a line on the child's standard output that `match` accepts. */
function readyLine(child, match, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed no ready line in ${PATIENCE_MS / 1000} s`)), PATIENCE_MS);
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (!match(line)) return;
      clearTimeout(timer);
      resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}

/** A runtime process on the host's store, speaking the line protocol as the host's relay does. */
async function openRuntime({ store, cwd, gatewayUrl }) {
  const child = track(spawn(runtimeBin, ['agent', 'serve', '--stdio'], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const pending = new Map();
  let nextId = 1;
  let ready;
  const readyNow = new Promise((resolve) => { ready = resolve; });
  const write = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.t === 'ready') ready();
    else if (message.t === 'host.token-request') write({ id: message.id, t: 'host.token', token: 'driver-token' });
    else if (message.t === 'result' || message.t === 'error') {
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      if (message.t === 'result') waiting?.resolve(message.value);
      else waiting?.reject(new Error(`${message.error?.name}: ${message.error?.message}`));
    }
  });
  const request = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    write({ ...message, id });
  });
  await readyNow;
  const { handle } = await request({ t: 'open', init: { local: { cwd, gatewayUrl, platform: 'Desktop', store: { kind: 'sqlite', path: store } }, mcpServers: {} } });
  return {
    call: (method, ...args) => request({ t: 'call', handle, method, args }),
    close: () => { child.stdin.end(); child.kill('SIGTERM'); },
  };
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });
async function mainWindow() {
  return until(() => xdotool('search', '--onlyvisible', '--name', '^Vantorelle$').stdout.trim().split('\n')[0], 'the main window');
}
const hidden = (wid) => spawnSync('xprop', ['-id', wid, '_NET_WM_STATE'], { encoding: 'utf8' }).stdout.includes('HIDDEN');
async function toBackground(wid) {
  xdotool('windowminimize', '--sync', wid);
  await until(() => hidden(wid), 'the window to be minimised');
}
async function toFront(wid) {
  xdotool('windowactivate', '--sync', wid);
  await until(() => !hidden(wid) && xdotool('getactivewindow').stdout.trim() === wid, 'the window to be active');
}

const home = freshHome();
const dataDir = join(home, 'data', 'com.merrowfeld.vantorelle');
const folder = join(home, 'notes');
const notifications = join(home, 'notifications.jsonl');
const shown = () => (existsSync(notifications) ? readFileSync(notifications, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []);
let hostOutput = () => '';

async function steps() {
  const seen = [];
  return async (name, ms = STEP_MS) => {
    const end = Date.now() + ms;
    while (!seen.includes(name)) {
      const event = await nextEvent(end - Date.now());
      if (!event) throw new Error(`the page did not report '${name}'`);
      if (event.type === 'error') throw new Error(`the page script failed: ${event.message}`);
      if (event.type === 'log') console.error(`page: ${event.text}`);
      if (event.type === 'step' || event.type === 'done') seen.push(event.type === 'done' ? 'done' : event.name);
    }
  };
}

async function run() {
  mkdirSync(folder);
  writeFileSync(join(folder, 'README.md'), '# Release\n');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir, 'local-folders.json'), JSON.stringify([{ path: folder, name: 'notes', approvalMode: 'manual', lastUsedAt: Date.now() }]));

  track(spawn('openbox', [], { stdio: 'ignore' }));
  const server = track(spawn(serverBin, [notifications], { stdio: ['ignore', 'pipe', 'inherit'] }));
  await readyLine(server, (line) => line.includes('NOTIFICATION_SERVER_READY'), 'the notification server');
  // The e2e build points at the dev service on 127.0.0.1:8787, the driver's; its gateway takes the
  // driver's runtime's token too.
  await startDevService();
  await post('/_test/gateway/scripts', {
    [SCRIPT]: [{ tool: 'write_file', args: { path: 'NOTES.md', content: 'Release notes.\n' } }, { text: 'NOTES.md is written.' }],
  });
  await post('/_test/screens/plan', { mode: 'task-notice' });

  // The screens host is built beside a link to the runtime, so it offers local tasks.
  const host = startHost(hostBin, { home, display: process.env.DISPLAY, sessionBus: true });
  hostOutput = host.output;
  const step = await steps();
  await step('signed-in');
  const wid = await mainWindow();

  // Another process starts the run; the page has the task open.
  const runtime = await openRuntime({ store: join(dataDir, 'local', 'agent.db'), cwd: folder, gatewayUrl: `http://127.0.0.1:${PORT}` });
  const thread = await runtime.call('createThread', { workspace: { cwd: folder }, title: TITLE });
  await post('/_test/screens/plan', { mode: 'task-notice', threadId: thread.id, title: TITLE });
  await step('opened');
  await toBackground(wid);
  await runtime.call('startRun', thread.id, { input: `SCRIPT:${SCRIPT} Write the release notes`, options: { hitl: 'writes' } });
  await until(() => shown().length >= 1, 'the approval notification');

  // The user comes back and allows it; the rest of the run happens in the background again.
  await toFront(wid);
  await step('approval-shown');
  await toBackground(wid);
  await post('/_test/screens/plan', { mode: 'task-notice', threadId: thread.id, title: TITLE, allow: true });
  await step('allowed');
  await until(() => shown().length >= 2, 'the finished notification');
  await toFront(wid);
  await step('answered');
  await step('done');
  runtime.close();
  await sleep(500);

  const notices = shown();
  assert.deepEqual(
    notices.map(({ app, summary, body, desktopEntry }) => ({ app, summary, body, desktopEntry })),
    [
      { app: 'Vantorelle', summary: 'Approval needed', body: `${TITLE} is waiting for your approval.`, desktopEntry: 'com.merrowfeld.vantorelle' },
      { app: 'Vantorelle', summary: 'Run finished', body: `${TITLE} is done.`, desktopEntry: 'com.merrowfeld.vantorelle' },
    ],
  );
  for (const notice of notices) assert.deepEqual([notice.image?.width, notice.image?.height, notice.image?.length], [128, 128, 128 * 128 * 4], 'the app icon as image data');
  assert.equal(readFileSync(join(folder, 'NOTES.md'), 'utf8'), 'Release notes.\n');
  console.log('ok: a local run in the background notified its approval and its end once each');
}

finishTest(home, run, () => `notifications: ${JSON.stringify(shown())}\n${hostOutput().slice(-4000)}`);
