// Start-up of the real host under Xvfb against the dev service, beside a bare WebKitGTK window
// (bench-startup-bare: a GTK window, one web view, a page with one heading) started on the same
// display in alternating runs, and the size of the page's initial script.
//
//   node bench/startup/startup.mjs [--runs 5] [--bare build/dev/bench/bench-startup-bare]
//        [--smoke build/dev/vantorelle] [--screens build/dev/tests/local-runs/vantorelle-e2e-screens]
//        [--dist build/dev/web-dist]
//
// Figures, medians over the runs (wall-clock, from the moment each process was started):
// - the bare window: start → its heading painted;
// - start → sign-in screen painted (a new process starts signed out in the e2e build);
// - sign-in click → task list painted (the dev service's sign-in round trip included);
// - start → task list painted for a signed-in user: the host's start to the document's start,
//   plus a signed-in reload's document start → task list painted (the web view's cache is
//   cleared before that reload, so it fetches every file as the page of a new start does);
// - the smoke run: start → the page has rendered (the smoke script's report) → process exit;
// - the stages of both start-ups: the bare window's own marks and the host's "start-up:" log line
//   (manifest, GTK, WebKit, setup, the web process, the first request), then the page's.
// "Painted" is a heading in the document, then a frame, the fonts ready and two more frames.
// Each figure three times: as each program runs (the bare window with WebKit's defaults, the host
// with its own choice of rendering: on a machine without a GPU it paints on the processor, see
// src/framework/rendering.h); with both painting on the processor (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1,
// the same settings on both sides, so the difference is the page's own); and with WebKit's
// accelerated compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1). Under Xvfb, GL is
// software-rendered: painting through it holds the first frames of a new web process back by
// seconds, which a machine with a GPU does not see.
// It uses port 8787, in a network namespace of its own where the system allows one
// (scripts/isolate.sh), so it runs beside a developer's dev service:
//   node bench/startup/startup.mjs
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { endDisplay, freshHome, ownNetwork, REPO, removeHome, runPlan, startDisplay, startHost, stopAll } from '../../scripts/screens/driver.mjs';
import { initialScriptOfDist, INITIAL_SCRIPT_LIMIT } from '../../web/build/initialScript.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    bare: { type: 'string', default: join(REPO, 'build', 'dev', 'bench', 'bench-startup-bare') },
    smoke: { type: 'string', default: join(REPO, 'build', 'dev', 'vantorelle') },
    screens: { type: 'string', default: join(REPO, 'build', 'dev', 'tests', 'local-runs', 'vantorelle-e2e-screens') },
    dist: { type: 'string', default: join(REPO, 'build', 'dev', 'web-dist') },
  },
});
const runs = Number(values.runs);
for (const [what, path] of [['bare window', values.bare], ['smoke host', values.smoke], ['screens host', values.screens], ['page build', join(values.dist, 'index.html')]]) {
  if (!existsSync(path)) {
    console.error(`bench/startup: the ${what} is missing: ${path} (build with cmake --build --preset dev)`);
    process.exit(1);
  }
}

const median = (list) => {
  const sorted = [...list].filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(0).padStart(6)} ms` : '      -   ');

const MODES = [
  { name: 'as each runs', env: {} },
  { name: 'both paint on the CPU', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } },
  { name: 'compositing off', env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
];

async function waitExit(child, what, output) {
  const code = await new Promise((resolveExit) => child.once('exit', resolveExit));
  if (code !== 0) throw new Error(`${what} failed (${code}): ${output()}`);
}

async function bareRun(display, env) {
  const home = freshHome();
  try {
    const started = Date.now();
    const { child, output } = startHost(values.bare, { home, display, env });
    await waitExit(child, 'the bare window', output);
    const line = output().split('\n').find((l) => l.startsWith('BARE_STARTUP '));
    if (!line) throw new Error(`the bare window printed no marks: ${output()}`);
    const marks = JSON.parse(line.slice('BARE_STARTUP '.length));
    const stages = Object.fromEntries(Object.entries(marks).map(([k, at]) => [k, at - started]));
    return { painted: stages.painted, stages };
  } finally {
    removeHome(home);
  }
}

async function smokeRun(display, env) {
  const home = freshHome();
  try {
    const started = Date.now();
    const { child, output } = startHost(values.smoke, { home, display, args: ['--smoke-test'], env });
    await waitExit(child, 'the smoke run', output);
    if (!output().includes('VANTORELLE_SMOKE_OK')) throw new Error(`the smoke run did not report: ${output()}`);
    return Date.now() - started;
  } finally {
    removeHome(home);
  }
}

// The host's "start-up:" line: stage → ms from the process start (its main's epoch time set
// against the moment the process was started).
function hostStages(output, startedAt) {
  const line = output.split('\n').find((l) => l.includes('] start-up: '));
  if (!line) throw new Error(`the host logged no start-up line:\n${output}`);
  const main = Number(/\(main at (\d+) ms\)/.exec(line)?.[1]);
  const stages = { main: main - startedAt };
  for (const [, name, offset] of line.matchAll(/([a-z][a-z ]*?) \+(\d+) ms/g)) stages[name.trim()] = stages.main + Number(offset);
  return stages;
}

async function startupRun(display, env) {
  const timings = {};
  let startedAt = 0;
  let stages = null;
  await runPlan(values.screens, { mode: 'startup' }, (event, context) => {
    if (event.type !== 'timing') return;
    // The cold start's figures; the warm reload is the same process.
    if (event.phase === 'cold') {
      startedAt = context.startedAt;
      stages = hostStages(context.output(), startedAt);
    }
    timings[event.phase] = event;
  }, { hostEnv: env, display: display });
  const { cold, warm } = timings;
  return {
    signInPainted: cold.signInPainted - startedAt,
    signInToList: cold.listPainted - cold.signInClicked,
    documentStart: cold.documentStart - startedAt,
    warmPageToList: warm.listPainted - warm.documentStart,
    signedInStartToList: cold.documentStart - startedAt + (warm.listPainted - warm.documentStart),
    stages: {
      ...stages,
      'document start': cold.documentStart - startedAt,
      'first render': cold.stages.firstRender - startedAt,
      // The page's own marks (shell/startupMarks.ts).
      'main script runs': cold.stages['main-started'] - startedAt,
      'render asked': cold.stages['render-called'] - startedAt,
      'session asked': cold.stages['session-asked'] - startedAt,
      'session answered': cold.stages['session-answered'] - startedAt,
      'screen in document': cold.stages.signInInDocument - startedAt,
      'fonts ready': cold.stages.signInFontsReady - startedAt,
      'sign-in painted': cold.signInPainted - startedAt,
    },
    // The signed-in reload, from its document's start.
    warm: {
      'first render': warm.stages.firstRender - warm.documentStart,
      // The page's own marks (shell/startupMarks.ts).
      'session answered': warm.stages['session-answered'] - warm.documentStart,
      'profile loaded': warm.stages['profile-loaded'] - warm.documentStart,
      'task list requested': warm.stages['task-list-requested'] - warm.documentStart,
      'task list answered': warm.stages['task-list-answered'] - warm.documentStart,
      'task list in document': warm.stages.listInDocument - warm.documentStart,
      'fonts ready': warm.stages.listFontsReady - warm.documentStart,
      'task list painted': warm.listPainted - warm.documentStart,
    },
  };
}

const results = [];
try {
  for (const mode of MODES) {
    const bare = [];
    const smoke = [];
    const startup = [];
    const screen = await startDisplay();
    // Alternating, so that a change in the machine's load meets both sides alike.
    for (let i = 0; i < runs; i++) {
      bare.push(await bareRun(screen.display, mode.env));
      startup.push(await startupRun(screen, mode.env));
      smoke.push(await smokeRun(screen.display, mode.env));
    }
    await endDisplay(screen.child);
    results.push({ mode, bare, smoke, startup });
  }
} finally {
  await stopAll();
}

const script = initialScriptOfDist(values.dist);
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`start-up under Xvfb, medians of ${runs} alternating runs: ${MODES.map((m) => m.name).join(' | ')}`);
const row = (label, pick) => console.log(`  ${label.padEnd(52)}${results.map((r) => ms(pick(r))).join('  |')}`);
const ratio = (label, pick, goal) =>
  console.log(`  ${label.padEnd(52)}${results.map((r) => pick(r).toFixed(2).padStart(9)).join('  |')}   (goal <= ${goal})`);
const of = (key) => (r) => median(r.startup.map((run) => run[key]));
const bareOf = (r) => median(r.bare.map((run) => run.painted));
row('bare window: start → heading painted', bareOf);
row('start → page document starts loading', of('documentStart'));
row('start → sign-in screen painted', of('signInPainted'));
ratio('ratio: sign-in screen painted / bare window', (r) => of('signInPainted')(r) / bareOf(r), '1.2');
row('signed-in page start → task list painted', of('warmPageToList'));
row('start → task list painted, signed in', of('signedInStartToList'));
ratio('ratio: task list painted, signed in / bare window', (r) => of('signedInStartToList')(r) / bareOf(r), '1.5');
row('sign-in click → task list painted (round trip)', of('signInToList'));
row('smoke run, start → page rendered → exit', (r) => median(r.smoke));

// Stages: ms from the process's start, medians; the bare window has no manifest, single-instance
// check, logging or setup of its own.
const BARE_STAGE = {
  main: 'main', display: 'display', 'window shown': 'view', 'web process': 'webProcess', 'first request': 'firstRequest',
  'document start': 'documentStart', 'screen in document': 'inDocument', 'fonts ready': 'fontsReady', 'sign-in painted': 'painted',
};
const stageNames = [...new Set(results.flatMap((r) => r.startup.flatMap((run) => Object.keys(run.stages))))]
  .sort((a, b) => median(results[0].startup.map((run) => run.stages[a])) - median(results[0].startup.map((run) => run.stages[b])));
console.log(`stages, ms from the process's start (medians): host / bare window, ${MODES.map((m) => m.name).join(' | ')}`);
for (const name of stageNames) {
  const cells = results.map((r) => {
    const bareKey = BARE_STAGE[name];
    const bare = bareKey ? median(r.bare.map((run) => run.stages[bareKey])) : NaN;
    return `${ms(median(r.startup.map((run) => run.stages[name])))} / ${ms(bare)}`;
  });
  console.log(`  ${name.padEnd(24)}${cells.join('  |  ')}`);
}
console.log(`signed-in reload, ms from its document's start (medians): ${MODES.map((m) => m.name).join(' | ')}`);
for (const name of Object.keys(results[0].startup[0].warm)) {
  console.log(`  ${name.padEnd(24)}${results.map((r) => ms(median(r.startup.map((run) => run.warm[name])))).join('  |  ')}`);
}
console.log(`page's initial script (${script.files.join(', ')}): ${kib(script.raw)} raw (${kib(script.gzip)} gzip); goal <= ${kib(INITIAL_SCRIPT_LIMIT)}: ${script.raw <= INITIAL_SCRIPT_LIMIT ? 'met' : 'NOT met'}; ${script.chunks} script chunks, ${kib(script.total)} in all`);
process.exit(0);
