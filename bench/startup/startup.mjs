// Start-up of the real host under Xvfb against the dev service, beside the smoke run of the same
// build, and the size of the page's initial script.
//
//   node bench/startup/startup.mjs [--runs 5] [--smoke build/dev/vantorelle] [--screens build/dev/tests/local-runs/vantorelle-e2e-screens]
//
// Figures, medians over the runs (wall-clock, from the host process's start):
// - smoke run: start → the page has rendered (the smoke script's report) → process exit;
// - start → sign-in screen painted (a new process starts signed out in the e2e build);
// - sign-in click → task list painted (the dev service's sign-in round trip included);
// - start → task list painted for a signed-in user: the host's start to the document's start,
//   plus a signed-in reload's document start → task list painted.
// Each figure twice: as the host runs, and with WebKit's accelerated compositing off
// (WEBKIT_DISABLE_COMPOSITING_MODE=1): under Xvfb, GL is software-rendered and entering the
// compositing mode holds the first frames of a new web process back by seconds, which a machine
// with a GPU does not see.
// Run it in a private network namespace (it uses port 8787):
//   unshare -n sh -c 'ip link set lo up; node bench/startup/startup.mjs'
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { brotliCompressSync, gzipSync } from 'node:zlib';
import { freshHome, REPO, runPlan, startDisplay, startHost, stopAll } from '../../scripts/screens/driver.mjs';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    smoke: { type: 'string', default: join(REPO, 'build', 'dev', 'vantorelle') },
    screens: { type: 'string', default: join(REPO, 'build', 'dev', 'tests', 'local-runs', 'vantorelle-e2e-screens') },
  },
});
const runs = Number(values.runs);
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(0).padStart(6)} ms`;

const MODES = [
  { name: 'as the host runs', env: {} },
  { name: 'compositing off', env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
];

async function smokeRun(display, env) {
  const home = freshHome();
  const started = Date.now();
  const { child, output } = startHost(values.smoke, { home, display, args: ['--smoke-test'], env });
  const code = await new Promise((resolveExit) => child.once('exit', resolveExit));
  if (code !== 0 || !output().includes('VANTORELLE_SMOKE_OK')) throw new Error(`smoke run failed (${code}): ${output()}`);
  return Date.now() - started;
}

async function startupRun(env) {
  const timings = {};
  let startedAt = 0;
  await runPlan(values.screens, { mode: 'startup' }, (event, context) => {
    startedAt = context.startedAt;
    if (event.type === 'timing') timings[event.phase] = event;
  }, { hostEnv: env });
  const { cold, warm } = timings;
  return {
    signInPainted: cold.signInPainted - startedAt,
    signInToList: cold.listPainted - cold.signInClicked,
    documentStart: cold.documentStart - startedAt,
    warmPageToList: warm.listPainted - warm.documentStart,
    signedInStartToList: cold.documentStart - startedAt + (warm.listPainted - warm.documentStart),
  };
}

function initialScript() {
  const dist = join(REPO, 'web', 'dist');
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const files = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  const bytes = Buffer.concat(files.map((file) => readFileSync(join(dist, file))));
  const all = readdirSync(join(dist, 'assets')).filter((f) => f.endsWith('.js'));
  const total = all.reduce((sum, f) => sum + statSync(join(dist, 'assets', f)).size, 0);
  return { files, raw: bytes.length, gzip: gzipSync(bytes).length, brotli: brotliCompressSync(bytes).length, chunks: all.length, total };
}

const results = [];
try {
  for (const mode of MODES) {
    const smoke = [];
    const startup = [];
    const { display } = await startDisplay();
    for (let i = 0; i < runs; i++) smoke.push(await smokeRun(display, mode.env));
    stopAll();
    for (let i = 0; i < runs; i++) startup.push(await startupRun(mode.env));
    results.push({ mode, smoke, startup });
  }
} finally {
  stopAll();
}

const script = initialScript();
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`start-up of the real host under Xvfb, medians of ${runs} runs: ${MODES.map((m) => m.name).join(' | ')}`);
const row = (label, pick) => console.log(`  ${label.padEnd(48)}${results.map((r) => ms(pick(r))).join('  |')}`);
const of = (key) => (r) => median(r.startup.map((run) => run[key]));
row('smoke run, start → page rendered → exit', (r) => median(r.smoke));
row('start → page document starts loading', of('documentStart'));
row('start → sign-in screen painted', of('signInPainted'));
row('sign-in click → task list painted (round trip)', of('signInToList'));
row('signed-in page start → task list painted', of('warmPageToList'));
row('start → task list painted, signed in', of('signedInStartToList'));
console.log(`  ${'ratio: start to task list / smoke run'.padEnd(48)}${results.map((r) => (of('signedInStartToList')(r) / median(r.smoke)).toFixed(2).padStart(9)).join('  |')}`);
console.log(`page's initial script: ${script.files.join(', ')}: ${kib(script.raw)} (${kib(script.gzip)} gzip, ${kib(script.brotli)} brotli); ${script.chunks} script chunks, ${kib(script.total)} in all`);
process.exit(0);
