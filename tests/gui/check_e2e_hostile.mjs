// Checks the report of the hostile calls (tests/e2e/hostile.js): every command of the table was
// called, every call settled with a result or a clear error value, the host answered at the end,
// and the file outside the linked folder is as it was. Prints the outcomes per command.
import { readFileSync } from 'node:fs';

const [stdoutFile, commandsFile, workspace, outsideFile] = process.argv.slice(2);
const fail = (message) => {
  console.log(`FAIL ${message}`);
  process.exit(1);
};
const line = readFileSync(stdoutFile, 'utf8').split('\n').find((l) => l.startsWith('VANTORELLE_E2E '));
if (!line) fail('the page script reported nothing');
const r = JSON.parse(line.slice('VANTORELLE_E2E '.length));
if (r.fatal) fail(`the page script failed: ${r.fatal}`);

const table = JSON.parse(readFileSync(commandsFile, 'utf8')).commands.map((c) => c.name);
const names = [...new Set([...table, ...Object.keys(r.commands)])];
console.log(`seed ${r.seed}, ${r.seconds} s asked, ${(r.elapsedMs / 1000).toFixed(1)} s run, ${r.calls} calls, folder ${workspace}`);
console.log(`runtime probe: ${JSON.stringify(r.runtimeProbe)}`);
if (process.env.VANTORELLE_HOSTILE_SAMPLES) console.log(`the runtimes wrote last:\n  ${r.runtimeLines.join('\n  ')}`);
console.log('command'.padEnd(44) + ['resolved', 'rejected', 'pageError', 'unclear', 'hung'].map((h) => h.padStart(10)).join(''));
for (const name of names) {
  const s = r.commands[name] ?? {};
  console.log(name.padEnd(44) + ['resolved', 'rejected', 'pageError', 'unclear', 'hung'].map((k) => String(s[k] ?? 0).padStart(10)).join(''));
}
if (process.env.VANTORELLE_HOSTILE_SAMPLES) {
  for (const name of names) {
    if (!r.samples[name]) continue;
    console.log(`${name} (longest error ${r.longestError[name]} chars):`);
    for (const text of r.samples[name]) console.log(`  ${JSON.stringify(text)}`);
  }
}
for (const [title, list] of [['internal errors', r.internal], ['refused by the page itself', r.pageErrors]]) {
  if (!list.length) continue;
  console.log(`${title} (first ${list.length}):`);
  for (const item of list) console.log(`  ${JSON.stringify(item).slice(0, 400)}`);
}

const problems = [];
for (const name of table) {
  if (name === 'local_folder_pick' && !r.dialogsAnswered) continue;
  const s = r.commands[name];
  const total = s ? Object.values(s).reduce((a, b) => a + b, 0) : 0;
  if (!total) problems.push(`${name} was never called`);
}
for (const h of r.hung) problems.push(`no answer within the guard: ${h.command} with ${h.args}`);
for (const u of r.unclear) problems.push(`no clear error: ${u.command} with ${u.args}: ${u.error}`);
if (!r.alive || typeof r.alive.status !== 'string') problems.push(`the host did not answer auth_state at the end: ${JSON.stringify(r.alive)}`);
if (!r.linkedAtEnd) {
  problems.push('the linked folder was no longer linked at the end (the run tried less than it should)');
  if (r.lost) console.log(`the linked folder went after ${r.lost.afterCalls} calls; the calls before:\n  ${r.lost.recent.join('\n  ')}`);
}
if (readFileSync(outsideFile, 'utf8') !== 'outside\n') problems.push('the file outside the linked folder changed');
if (problems.length) fail(`${problems.length} problems:\n  ${problems.join('\n  ')}`);
console.log('ok   every call settled with a result or a clear error, and the host stayed alive');
