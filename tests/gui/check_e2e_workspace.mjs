// Checks the result that the workspace end-to-end page script reported.
import { readFileSync, existsSync } from 'node:fs';
import assert from 'node:assert/strict';

const [stdoutFile, workspace, foldersFile] = process.argv.slice(2);
const line = readFileSync(stdoutFile, 'utf8').split('\n').find((l) => l.startsWith('VANTORELLE_E2E '));
assert.ok(line, 'no VANTORELLE_E2E line');
const r = JSON.parse(line.slice('VANTORELLE_E2E '.length));
assert.equal(r.fatal, undefined, `the page script failed: ${r.fatal}`);
const name = workspace.split('/').pop();

const checks = [
  ['the start-up folder is linked', () => {
    assert.equal(r.folders.resolved.length, 1);
    assert.deepEqual(Object.keys(r.folders.resolved[0]), ['path', 'name', 'approvalMode', 'lastUsedAt']);
    assert.equal(r.folders.resolved[0].path, workspace);
    assert.equal(r.folders.resolved[0].name, name);
  }],
  ['the workspace opens with its slash root and name', () => assert.deepEqual(r.open, { resolved: { root: workspace, name } })],
  ['a root outside the linked folders is refused with 403', () =>
    assert.deepEqual(r.outside, { rejected: { code: 'outside_root', message: '/ is outside the folder', status: 403 } })],
  ['a missing root is 404', () => assert.equal(r.missing.rejected.status, 404)],
  ['approval mode', () => {
    assert.equal(r.approval.resolved.approvalMode, 'auto');
    assert.match(r.badMode.rejected, /^invalid args `mode` for command `local_folder_set_approval`: /);
    assert.deepEqual(r.unknownFolder, { rejected: 'Unknown folder' });
  }],
  ['write, then read with its entity tag', () => {
    assert.deepEqual(r.mkdir, { resolved: null });
    assert.match(r.write.resolved.etag, /^"\d+-6"$/);
    assert.deepEqual(r.read.resolved, { text: 'héllo', etag: r.write.resolved.etag, size: 6 });
  }],
  ['a stale entity tag is 412', () => assert.equal(r.staleWrite.rejected.status, 412)],
  ['a path with ".." is refused', () => assert.equal(r.escape.rejected.status, 400)],
  ['the tree lists the new folder', () => assert.ok(JSON.stringify(r.tree.resolved).includes('notes')) ],
  ['90 MiB up and down byte-exact', () => {
    assert.match(r.upload.resolved.etag, /^"\d+-94371840"$/);
    assert.equal(r.downloadExact, true);
  }],
  ['one byte over 90 MiB is refused before it is stored', () => {
    assert.equal(r.uploadTooLarge.rejected.status, 413);
    assert.equal(r.uploadTooLarge.rejected.size, 94371841);
    assert.equal(r.uploadTooLarge.rejected.binary, false);
    assert.match(r.uploadTooLarge.rejected.message, / is larger than 90 MB$/);
    assert.ok(!existsSync(`${workspace}/notes/huge.bin`));
  }],
  ['rename without overwrite refuses an existing target', () => assert.equal(r.rename.rejected.status, 409)],
  ['remove refuses a full folder unless recursive', () => {
    assert.equal(r.remove.rejected.status, 409);
    assert.deepEqual(r.removeAll, { resolved: null });
    assert.ok(!existsSync(`${workspace}/notes`));
  }],
  ['forgetting an unlinked folder removes nothing', () => assert.deepEqual(r.forgetOther, { resolved: false })],
  ['the folder file holds the approval mode', () => assert.equal(JSON.parse(readFileSync(foldersFile, 'utf8'))[0].approvalMode, 'auto')],
];

let failed = 0;
for (const [label, check] of checks) {
  try {
    check();
    console.log(`ok   ${label}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${label}: ${e.message}`);
  }
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
console.log(`info: the 90 MiB download took ${Number(r.downloadMs).toFixed(0)} ms in the page (delivery: ${r.delivery})`);
process.exit(failed ? 1 : 0);
