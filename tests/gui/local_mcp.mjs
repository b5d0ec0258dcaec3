// The local MCP servers screen in the real host, with the local runtime beside it: a stdio server
// added in the server dialog is listed connected with its tools, and mcp.json edited in the sheet
// while this driver changes the file on disk offers Reload and Overwrite, each doing what it says
// to the file. The page's side is the "local-mcp" mode of tests/e2e/screens.js.
//
//   node tests/gui/local_mcp.mjs <screens host>
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { finishTest, freshHome, nextEvent, ownNetwork, post, REPO, startDevService, startDisplay, startHost } from '../../scripts/screens/driver.mjs';
import { STEP_MS } from '../support/wait.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const hostBin = resolve(process.argv[2] ?? '');
const server = join(REPO, 'tools', 'dev-service', 'mcp', 'stdio-server.mjs');
const home = freshHome();
const file = join(home, '.vantorelle', 'mcp.json');
let hostOutput = () => '';

/** Waits for the page's step `name`, failing on the page's errors. */
async function step(name, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const event = await nextEvent(end - Date.now());
    if (!event) throw new Error(`the page did not report '${name}'`);
    if (event.type === 'error') throw new Error(`the page script failed: ${event.message}`);
    if (event.type === 'step' && event.name === name) return event;
    if (event.type === 'step' || event.type === 'done') throw new Error(`the page reported '${event.name ?? event.type}' before '${name}'`);
  }
}

/** Another program's edit of the user's file: a server added, written the way an editor would. */
function changeOnDisk(name) {
  const config = JSON.parse(readFileSync(file, 'utf8'));
  config.mcpServers[name] = { url: `https://${name}.example/mcp`, enabled: false };
  const text = `${JSON.stringify(config, null, 2)}\n`;
  writeFileSync(file, text);
  return text;
}

async function run() {
  // The tour's own servers are left out: the user starts without a file.
  rmSync(file, { force: true });
  await startDevService();
  const plan = { mode: 'local-mcp', commandLine: `"${process.execPath}" "${server}"` };
  await post('/_test/screens/plan', plan);
  const { display } = await startDisplay();
  const host = startHost(hostBin, { home, display });
  hostOutput = host.output;

  const added = await step('added');
  assert.match(added.row, /notes.*Global · stdio.*Echo and add, from the dev service.*Connected · 2 tools/);
  assert.equal(added.notice, 'notes added.');
  const written = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(written.mcpServers.notes, { description: 'Echo and add, from the dev service', command: process.execPath, args: [server] });

  await step('edited');
  const outside = changeOnDisk('outside');
  await post('/_test/screens/plan', { ...plan, changed: true });
  const conflict = await step('conflict');
  assert.equal(conflict.message.startsWith('The file was changed outside the app since you opened it.'), true, conflict.message);
  assert.equal(conflict.reload && conflict.overwrite, true, 'Reload and Overwrite are offered');
  await step('reloaded');
  assert.equal(readFileSync(file, 'utf8'), outside, 'Reload leaves the file as the other program wrote it');

  await step('edited-again');
  const theirs = changeOnDisk('outside-again');
  await post('/_test/screens/plan', { ...plan, changed: true, changedAgain: true });
  const overwritten = await step('overwritten');
  assert.equal(overwritten.notice, `Saved ${file}. Changes reach new local tasks.`);
  // The page's text won: the reloaded file with the page's space in it, without the second change.
  const final = readFileSync(file, 'utf8');
  assert.notEqual(final, outside);
  assert.deepEqual(JSON.parse(final), JSON.parse(outside));
  assert.notDeepEqual(JSON.parse(final), JSON.parse(theirs));
  for (;;) {
    const event = await nextEvent(STEP_MS);
    if (!event) throw new Error('the page did not finish');
    if (event.type === 'error') throw new Error(`the page script failed: ${event.message}`);
    if (event.type === 'done') break;
  }
  console.log('ok: notes added and connected with 2 tools; the outside change reloaded, then overwritten');
}

finishTest(home, run, () => hostOutput().slice(-4000));
