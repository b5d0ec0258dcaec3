// Unsaved drafts in the real host: a draft typed in the local task's Files tab survives the menu's
// Reload (Ctrl+R), a crash of the page's web process (the host loads the page again), and a closed
// window followed by a new start (a line typed the moment before the
// close included), and comes back in its tab with its text and the unsaved mark, while the file on
// disk stays as it was. Once it is saved, the next Ctrl+R brings no draft back. The page's side is the
// "drafts" mode of tests/e2e/screens.js; keys and the close go to the window through the X server
// (xdotool, wmctrl under openbox), as a user's would.
//
//   node tests/gui/drafts.mjs <screens host> [folder to keep the screenshots in]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { capture, DEMO_TASKS, finishTest, freshHome, nextEvent, ownNetwork, post, put, startDevService, startDisplay, startHost } from '../../scripts/screens/driver.mjs';
import { prepareWorkspace, workspacePaths } from '../../scripts/screens/workspace.mjs';
import { PATIENCE_MS, STEP_MS, sleep, until } from '../support/wait.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const hostBin = resolve(process.argv[2] ?? '');
const keepShots = process.argv[3] ? resolve(process.argv[3]) : null;
const home = freshHome();
const DRAFT = '// A draft that outlives the window';
// Typed after the reload, the moment before the window is closed.
const MORE = '// and its last line';
let host = null;
let display = null;

/** Waits for the page's step `name`, photographing its shots, failing on the page's errors or the host's exit. */
async function step(name, ms = STEP_MS) {
  const end = Date.now() + ms;
  const exited = new Promise((resolveExit) => host.child.once('exit', (code) => resolveExit({ type: 'exit', code })));
  for (;;) {
    const event = await Promise.race([nextEvent(end - Date.now()), exited]);
    if (!event) throw new Error(`the page did not report '${name}'`);
    if (event.type === 'exit') throw new Error(`the host exited with ${event.code} before '${name}'`);
    if (event.type === 'error') {
      capture(display, join(keepShots ?? home, '_failure.png'));
      throw new Error(`the page script failed: ${event.message}`);
    }
    if (event.type === 'log') console.error(`page: ${event.text}`);
    if (event.type === 'shot') {
      const file = join(home, `${event.name}.png`);
      capture(display, file);
      if (keepShots) {
        mkdirSync(keepShots, { recursive: true });
        copyFileSync(file, join(keepShots, `${event.name}.png`));
      }
      await post('/_test/screens/ack', { id: event.id });
      continue;
    }
    if (event.type === 'step' && event.name === name) return event;
    if (event.type === 'step' || event.type === 'done') throw new Error(`the page reported '${event.name ?? event.type}' before '${name}'`);
  }
}

function x(command, ...args) {
  const run = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  if (run.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${run.stderr || run.error}`);
  return run.stdout.trim();
}

/** The main window's id, once it shows. */
async function mainWindow() {
  return until(() => {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Vantorelle$'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
    return found.stdout.split('\n').find(Boolean);
  }, 'the main window');
}

/** Kills the web processes the host started (WebKit's name for them); how many there were. */
function killWebProcess(hostPid) {
  const parentOf = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      return 0;
    }
  };
  let killed = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let comm = '';
    try {
      comm = readFileSync(`/proc/${entry}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    if (!comm.startsWith('WebKitWebProces')) continue;
    for (let at = Number(entry), hops = 0; at > 1 && hops < 8; at = parentOf(at), hops++) {
      if (at !== hostPid) continue;
      process.kill(Number(entry), 'SIGKILL');
      killed += 1;
      break;
    }
  }
  return killed;
}

const start = () => {
  host = startHost(hostBin, { home, display });
  return host;
};

async function run() {
  await startDevService();
  await put('/_test/shell/threads', { threads: DEMO_TASKS });
  await post('/_test/screens/plan', { mode: 'drafts', phase: 'type', draft: DRAFT, more: MORE });
  await prepareWorkspace({ bin: hostBin, home, gatewayUrl: 'http://127.0.0.1:8787' });
  const server = join(workspacePaths(hostBin).folder, 'src', 'server.ts');
  const onDisk = readFileSync(server, 'utf8');
  ({ display } = await startDisplay());
  // A window manager, so that closing the window goes the way a user's click on its close button does.
  const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  try {
    start();
    await step('typed');
    assert.equal(readFileSync(server, 'utf8'), onDisk, 'the draft is not saved to the file');

    // Ctrl+R: the View menu's Reload.
    await post('/_test/screens/plan', { mode: 'drafts', phase: 'reload', draft: DRAFT, more: MORE });
    const window = await mainWindow();
    x('xdotool', 'windowactivate', '--sync', window);
    x('xdotool', 'key', '--clearmodifiers', 'ctrl+r');
    const reloaded = await step('restored');
    assert.deepEqual([reloaded.unsaved, reloaded.selected], [true, true], 'after Ctrl+R the tab is back, active and marked unsaved');

    // The page's web process dies: the host loads the page again in a new one.
    await post('/_test/screens/plan', { mode: 'drafts', phase: 'crash', draft: DRAFT, more: MORE });
    const killed = killWebProcess(host.child.pid);
    assert.ok(killed > 0, 'the host has a web process to kill');
    const recovered = await step('restored');
    assert.deepEqual([recovered.unsaved, recovered.selected], [true, true], 'after a crash of the web process the tab is back, active and marked unsaved');
    assert.match(host.output(), /the page's web process crashed in window `main`; loading the page again/);

    // The window closed at once after the last keystroke, the app started again.
    await post('/_test/screens/plan', { mode: 'drafts', phase: 'restart', draft: DRAFT, more: MORE });
    const first = host.child;
    const ended = new Promise((resolveExit) => first.once('exit', (code) => resolveExit(code)));
    x('wmctrl', '-i', '-c', window);
    const code = await Promise.race([ended, sleep(PATIENCE_MS).then(() => 'still running')]);
    assert.equal(code, 0, 'closing the window ends the app');
    start();
    const restarted = await step('restored');
    assert.deepEqual([restarted.unsaved, restarted.selected], [true, true], 'after a new start the tab is back, active and marked unsaved');
    assert.equal(readFileSync(server, 'utf8'), onDisk, 'the file on disk is as it was');
    await post('/_test/screens/ack', { id: restarted.id });  // the page saves next

    // Saved, then Ctrl+R: the file has the draft, and no draft comes back over it.
    await step('saved');
    const saved = readFileSync(server, 'utf8');
    assert.ok(saved.includes(DRAFT) && saved.includes(MORE), 'the save wrote the draft to the file');
    await post('/_test/screens/plan', { mode: 'drafts', phase: 'saved', draft: DRAFT, more: MORE });
    const again = await mainWindow();
    x('xdotool', 'windowactivate', '--sync', again);
    x('xdotool', 'key', '--clearmodifiers', 'ctrl+r');
    const clean = await step('clean');
    assert.deepEqual([clean.tabBack, clean.kept, clean.unsaved], [false, 0, false], 'after the save and a reload no draft comes back');
    console.log('ok: the unsaved draft came back after Ctrl+R, after a crash of the web process, and after the window was closed and the app started again; once saved, no draft came back after Ctrl+R');
  } finally {
    wm.kill('SIGKILL');
  }
}

finishTest(home, run, () => host?.output().slice(-4000) ?? '');
