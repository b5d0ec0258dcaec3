// Checks the result that the foundation's end-to-end page script reported.
import { readFileSync, existsSync } from 'node:fs';
import assert from 'node:assert/strict';

const [stdoutFile, openedFile, settingsFile] = process.argv.slice(2);
const line = readFileSync(stdoutFile, 'utf8').split('\n').find((l) => l.startsWith('VANTORELLE_E2E '));
assert.ok(line, 'no VANTORELLE_E2E line');
const r = JSON.parse(line.slice('VANTORELLE_E2E '.length));
assert.equal(r.fatal, undefined, `the page script failed: ${r.fatal}`);
const opened = existsSync(openedFile) ? readFileSync(openedFile, 'utf8').trim().split('\n') : [];

const keys = ['environment', 'apiBaseUrl', 'serverUrl', 'identityUrl', 'webOrigin', 'settingsUrl',
  'dashboardUrl', 'appVersion', 'os', 'arch', 'localRuns'];
const checks = [
  ['config is an object', () => assert.equal(r.config.type, 'object')],
  ['config keys in declared order', () => assert.deepEqual(r.config.keys, keys)],
  ['config frozen, not writable, not configurable', () => {
    assert.equal(r.config.frozen, true);
    assert.equal(r.config.writable, false);
    assert.equal(r.config.configurable, false);
  }],
  ['localRuns is null', () => assert.equal(r.config.localRuns, null)],
  ['assigning to the config changes nothing', () => assert.equal(r.configAfterWrite, r.config.json)],
  ['unknown command', () => assert.deepEqual(r.notFound, { rejected: 'Command x not found' })],
  ['names are case-sensitive', () => assert.deepEqual(r.capitalised, { rejected: 'Command Update_pending not found' })],
  ['a call without the load key is refused', () =>
    assert.deepEqual(r.noKey, { status: 400, body: 'Command update_pending not allowed by ACL' })],
  ['a known but ungranted command is refused', () =>
    assert.deepEqual(r.notGranted, { rejected: 'Command plugin:window|close not allowed by ACL' })],
  ['a sub-frame has no transport, and its messages to the handler are refused', () => {
    const refused = { resolved: 'e"Command update_pending not allowed by ACL"' };
    assert.equal(r.subFrame.transport, 'absent');
    if (r.subFrame.handler === 'offered') {
      assert.deepEqual(r.subFrame.noKey, refused);
      assert.deepEqual(r.subFrame.wrongKey, refused);
      assert.deepEqual(r.subFrame.notText, { resolved: 'e"Command  not allowed by ACL"' });
    }
    assert.deepEqual(r.subFrame.topWithoutKey, refused);
  }],
  ['missing argument', () => assert.deepEqual(r.missingUrl,
    { rejected: 'invalid args `url` for command `open_external`: missing required key url' })],
  ['ill-typed argument', () => assert.deepEqual(r.numberUrl,
    { rejected: 'invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string' })],
  ['ftp is refused', () => assert.deepEqual(r.ftpUrl, { rejected: 'only http(s) links can be opened' })],
  ['text that is no URL is refused', () => assert.deepEqual(r.notAUrl, { rejected: 'only http(s) links can be opened' })],
  ['https in capitals opens, normalised', () => {
    assert.deepEqual(r.httpsUrl, { resolved: null });
    assert.ok(opened.includes('https://example.com/opened'), `opened: ${opened}`);
  }],
  ['update_pending before any check is null', () => assert.deepEqual(r.updatePending, { resolved: null })],
  ['auth_state answers the sign-in state', () => assert.deepEqual(r.authState, { resolved: { status: 'signed-out' } })],
  ['theme', () => {
    assert.deepEqual(r.theme, { resolved: null });
    assert.deepEqual(r.themeReset, { resolved: null });
  }],
  ['notification permission', () => assert.deepEqual(r.notification, { resolved: true })],
  ['10,000 channel messages in order', () => assert.deepEqual(r.channel, { received: 10000, ordered: true })],
  ['raw bytes arrive byte-exact', () => {
    assert.equal(r.bytes, true);
    assert.equal(r.emptyBytes, true);
  }],
  ['bytes answers through the web process extension arrive byte-exact, by message and by the scheme', () => {
    assert.equal(r.shared.delivery, 'extension');
    const all = Object.fromEntries([0, 1, 65535, 65536, 1048575, 1048576, 1048577, 3670023, 67108864].map((n) => [n, true]));
    assert.deepEqual(r.shared.exact, all);
    assert.deepEqual(r.shared.byScheme, all);
  }],
  ['answers and channels at once: answers byte-exact, channels complete and in order', () => {
    assert.deepEqual(r.sharedTogether.channels, [
      { received: 400, ordered: true }, { received: 3, ordered: true }, { received: 2000, ordered: true },
      { received: 3, ordered: true }]);
    assert.deepEqual(r.sharedTogether.answers, [true, true, true, true, true, true]);
  }],
  ['1,000 shared answers of 1 MiB leave no memory file mapped or open, but the load\'s one shared region', () => {
    const f = r.sharedLeaks;
    assert.ok(f.webProcesses >= 1, JSON.stringify(f));
    assert.deepEqual({ mapped: f.mapped, open: f.open, hostOpen: f.hostOpen }, { mapped: 0, open: 0, hostOpen: 0 });
    assert.deepEqual({ mapped: f.ringMapped, open: f.ringOpen, hostOpen: f.hostRingOpen }, { mapped: 1, open: 0, hostOpen: 1 },
      JSON.stringify(f));
  }],
  ['without the shared region, frames larger than a slot and the frames behind them arrive, each channel in order', () => {
    assert.deepEqual(r.refuseRegion, { resolved: null });
    assert.deepEqual(r.allowRegion, { resolved: null });
    const n = r.noRegion;
    assert.ok(n, 'the load without a shared region reported nothing');
    assert.equal(n.delivery, 'extension');
    assert.equal(n.ringMapped, 0);
    assert.deepEqual(n.channels, [
      { received: 2, ordered: true }, { received: 3, ordered: true }, { received: 3, ordered: true },
      { received: 2000, ordered: true }, { received: 20, ordered: true }]);
    assert.deepEqual(n.answers, [true, true]);
  }],
  ['after a reload the new load gets a shared region of its own and the old one is gone', () => {
    assert.deepEqual(r.afterReloadShared, { delivery: 'extension', exact: true });
    const f = r.afterReloadFiles;
    assert.deepEqual({ mapped: f.ringMapped, open: f.ringOpen, hostOpen: f.hostRingOpen }, { mapped: 1, open: 0, hostOpen: 1 },
      JSON.stringify(f));
  }],
  ['sub-frames cannot reach the extension\'s functions', () => {
    assert.equal(r.subFrames.topHasNative, false);
    assert.equal(r.subFrames.frames.length, 2);
    for (const frame of r.subFrames.frames) {
      assert.equal(frame.timedOut, undefined, JSON.stringify(frame));
      assert.deepEqual({ own: frame.own, native: frame.native, parentNative: frame.parentNative },
        { own: [], native: 'undefined', parentNative: 'undefined' }, JSON.stringify(frame));
    }
    assert.match(r.subFrames.frames[0].uri, /^vantorelle:\/\/localhost\//);
  }],
  ['events reach listeners until unlisten', () => {
    assert.equal(typeof r.events.eventId, 'number');
    assert.equal(r.events.got.length, 1);
    assert.deepEqual(r.events.got[0], { event: 'vantorelle://e2e', id: r.events.eventId, payload: { hello: 'world' } });
  }],
  ['navigation away is refused; https goes to the browser; mailto does nothing', () => {
    assert.equal(r.stayed, true);
    assert.equal(opened.filter((u) => u === 'https://example.com/navigated').length, 1, `opened: ${opened}`);
    assert.ok(!opened.some((u) => u.startsWith('mailto:')), `opened: ${opened}`);
  }],
  ['window.open gets no window and opens the browser once', () => {
    assert.equal(r.windowOpen, true);
    assert.equal(opened.filter((u) => u === 'https://example.com/new-window').length, 1, `opened: ${opened}`);
  }],
  ['reload keeps the config identical and frozen', () => {
    assert.equal(r.afterReload.json, r.config.json);
    assert.equal(r.afterReload.frozen, true);
    assert.equal(r.afterReload.writable, false);
  }],
  ['commands work after a reload', () => assert.deepEqual(r.afterReloadCall, { resolved: null })],
  ['every command but the folder dialog is answered', () => {
    assert.equal(r.commandsTried, 41);
    assert.deepEqual(r.unanswered, []);
  }],
  ['every command is built: none answers that this build lacks it', () => {
    // The rejections were recorded: the one of a command called without its argument is there.
    assert.match(JSON.stringify(r.rejections.open_external), /missing required key url/);
    const lacking = Object.entries(r.rejections).filter(([, error]) => /not available in this build/.test(JSON.stringify(error)));
    assert.deepEqual(lacking, []);
  }],
  ['an unknown environment is refused', () => assert.deepEqual(r.unknownEnvironment, { rejected: 'unknown environment' })],
  ['switching to the running environment changes nothing', () => {
    assert.deepEqual(r.sameEnvironment, { resolved: null });
    assert.equal(r.stillSameWindow, 'production');
  }],
  ['the switch reopens the page in staging', () => {
    assert.equal(r.afterSwitch.type, 'object');
    assert.equal(JSON.parse(r.afterSwitch.json).environment, 'staging');
    assert.notEqual(JSON.parse(r.afterSwitch.json).webOrigin, JSON.parse(r.config.json).webOrigin);
    assert.deepEqual(r.afterSwitch.keys, keys);
  }],
  ['settings.json holds exactly the indented object', () =>
    assert.equal(readFileSync(settingsFile, 'utf8'), '{\n  "environment": "staging"\n}\n')],
];

let failed = 0;
for (const [name, check] of checks) {
  try {
    check();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
