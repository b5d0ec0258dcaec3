// Checks what the menu and notification GUI test saw.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const [stdoutFile, notificationsFile, hintsFile, wmIconFile, iconDigestFile] = process.argv.slice(2);
const stdout = readFileSync(stdoutFile, 'utf8');
const line = stdout.split('\n').find((l) => l.startsWith('VANTORELLE_E2E '));
assert.ok(line, `no result line in:\n${stdout}`);
const r = JSON.parse(line.slice('VANTORELLE_E2E '.length));
const before = r.beforeReload;
const notifications = readFileSync(notificationsFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const hints = readFileSync(hintsFile, 'utf8');
const wmIcon = readFileSync(wmIconFile, 'utf8');
const iconDigest = readFileSync(iconDigestFile, 'utf8').trim();

const long = `${'x'.repeat(119)}\u2026`;
const checks = [
  ['the window shows the five menus', () => {
    assert.deepEqual(r.menu.map((m) => m.title), ['File', 'Edit', 'View', 'Window', 'Help']);
    const help = r.menu.find((m) => m.title === 'Help').items;
    assert.deepEqual(help, ['Vantorelle on the web', 'Check for Updates\u2026', '-', 'About Vantorelle']);
    const edit = r.menu.find((m) => m.title === 'Edit').items;
    assert.deepEqual(edit, ['Undo', 'Redo', '-', 'Cut', 'Copy', 'Paste', 'Select All']);
  }],
  ['Ctrl+N and Ctrl+S arrive as menu commands, nothing else', () => assert.deepEqual(before.menuCommands, ['new-task', 'save'])],
  ['Ctrl+C copies and Ctrl+V pastes inside the page', () => {
    assert.equal(before.copies, 1);
    assert.equal(before.pasted, 'copied text 42');
  }],
  ['notify_run answers null, also for a discarded notice; a bad kind is an argument error', () => {
    assert.deepEqual(before.notices.slice(0, 3), [{ resolved: null }, { resolved: null }, { resolved: null }]);
    assert.match(String(before.notices[3].rejected), /invalid args `notice` for command `notify_run`: unknown variant `run-done`/);
  }],
  ['two notifications with the exact texts, none for the bad id', () => {
    assert.equal(notifications.length, 2, JSON.stringify(notifications));
    assert.deepEqual(notifications.map((n) => [n.summary, n.body]), [
      ['Approval needed', 'Fix the login bug is waiting for your approval.'],
      ['Run finished', `${long} is done.`],
    ]);
    for (const n of notifications) {
      assert.equal(n.app, 'Vantorelle');
      assert.equal(n.desktopEntry, 'com.merrowfeld.vantorelle');
      assert.ok(n.actions.includes('default'), 'a default action to click');
    }
  }],
  ['the main window carries the app icon in each size of the bundle', () => {
    assert.match(wmIcon, /^_NET_WM_ICON\(CARDINAL\) = /, wmIcon.slice(0, 200));
    assert.deepEqual([...wmIcon.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`), ['32x32', '128x128', '256x256']);
  }],
  ['each run notification carries the app icon as image data', () => {
    assert.match(iconDigest, /^[0-9a-f]{64}$/);
    for (const n of notifications) {
      assert.deepEqual(n.image, { width: 128, height: 128, rowstride: 512, hasAlpha: true, bitsPerSample: 8, channels: 4, length: 65536, sha256: iconDigest });
    }
  }],
  ['the window asks for attention while it is in the background', () => {
    assert.deepEqual(before.windowWhileNotified, { focused: false, urgent: true });
    assert.match(hints, /urgen/i, hints);
  }],
  ['the click opens the one thread once, and the attention request ends', () => {
    assert.deepEqual(before.openThreads, ['thread-7']);
    assert.deepEqual(before.windowAfterFocus, { focused: true, urgent: false });
  }],
  ['Ctrl+R reloaded the page without a menu command', () => {
    assert.equal(r.loads, 2);
    assert.deepEqual(r.menuCommands, []);
  }],
];

let failed = 0;
for (const [name, check] of checks) {
  try {
    check();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err.message}`);
  }
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
