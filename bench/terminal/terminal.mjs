// The page's terminals in the real host under Xvfb, beside the host-side terminal figures of
// bench-watch-terminal measured in the same run:
// - the task page at rest: the processor time of the web process and the host per second while
//   nothing happens but the page's animations;
// - keystroke → echo on the screen (p50, p95): a key pressed in the emulator (a keydown, as a
//   keyboard's key reaches the page), through the page, the host's `local_terminal_input`, the
//   shell's echo, the host's output channel and the emulator, until the renderer has drawn the
//   echoed character; keys at random moments of a frame; with the time the echo took to reach the
//   screen and its wait there for the next animation frame;
// - `cat` of a 200 MiB text file into the shown terminal, until the line the shell prints after
//   it is drawn, alternating with the same bytes written straight into the same emulator in the
//   same view (the emulator's own rate), with the times of their stages: the output arriving, the
//   emulator's parse, the renderer's frames;
// - each of those for every renderer the web view offers (WebGL where it has it, the DOM rows),
//   the screen's own first;
// - the page meanwhile: animation-frame gaps during each run, and keystroke → echo in a second
//   terminal while the first one floods out of sight.
//
//   node bench/terminal/terminal.mjs [--keys 100] [--mib 200] [--runs 5] [--renderers webgl,dom]
//     [--screens build/dev/tests/local-runs/vantorelle-e2e-screens] [--host-bench build/dev/bench/watch_terminal/bench-watch-terminal]
//
// It uses port 8787, in a network namespace of its own where the system allows one
// (scripts/isolate.sh), so it runs beside a developer's dev service.
import { spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { ownNetwork, PORT, REPO, post, runPlan } from '../../scripts/screens/driver.mjs';
import { prepareWorkspace } from '../../scripts/screens/workspace.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const { values } = parseArgs({
  options: {
    keys: { type: 'string', default: '100' },
    mib: { type: 'string', default: '200' },
    runs: { type: 'string', default: '5' },
    renderers: { type: 'string', default: 'webgl,dom' },
    screens: { type: 'string', default: join(REPO, 'build', 'dev', 'tests', 'local-runs', 'vantorelle-e2e-screens') },
    'host-bench': { type: 'string', default: join(REPO, 'build', 'dev', 'bench', 'watch_terminal', 'bench-watch-terminal') },
  },
});

const LAST_LINE = 'the last line of the bench file';
const FILLER = ' lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut l'.slice(0, 91);

/** A text file of numbered 100-byte lines, about `mib` MiB in all, ending in LAST_LINE. */
function writeBenchFile(file, mib) {
  const lines = Math.floor((mib * 1024 * 1024 - LAST_LINE.length - 1) / 100);
  const fd = openSync(file, 'w');
  for (let first = 0; first < lines; first += 10_000) {
    const block = [];
    for (let line = first; line < Math.min(lines, first + 10_000); line++) block.push(`${String(line).padStart(8, '0')}${FILLER}\n`);
    writeSync(fd, block.join(''));
  }
  writeSync(fd, `${LAST_LINE}\n`);
  closeSync(fd);
  return { bytes: statSync(file).size, lines };
}

const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
};
const median = (list) => percentile(list, 0.5);
const f1 = (n) => n.toFixed(1);
const f2 = (n) => n.toFixed(2);
const MiB = 1024 * 1024;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function hostFigures() {
  const run = spawnSync(values['host-bench'], { encoding: 'utf8', timeout: 600_000 });
  if (run.status !== 0) throw new Error(`bench-watch-terminal failed: ${run.stderr || run.error}`);
  const cat = run.stdout.match(/cat 200 MiB: one acking view (\d+) MiB\/s .*raw pty reader (\d+) MiB\/s/);
  const echo = run.stdout.match(/keystroke echo round trip \(\d+ keys\): p50 ([\d.]+) ms, p95 ([\d.]+) ms/);
  if (!cat || !echo) throw new Error(`bench-watch-terminal printed no terminal figures:\n${run.stdout}`);
  return { view: Number(cat[1]), raw: Number(cat[2]), echoP50: Number(echo[1]), echoP95: Number(echo[2]) };
}

const TICK_MS = 1000 / Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);

/** Processor time (user + system, ms) of the host `pid` and everything it started, by process: the host, its web process, the rest. */
function cpuOf(pid) {
  const procs = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    procs.set(Number(entry), { comm, ppid: Number(fields[1]), ms: (Number(fields[11]) + Number(fields[12])) * TICK_MS });
  }
  const inTree = (p) => {
    for (let at = p, hops = 0; at > 1 && hops < 64; at = procs.get(at)?.ppid ?? 0, hops++) if (at === pid) return true;
    return false;
  };
  const cpu = { host: 0, web: 0, rest: 0 };
  for (const [p, info] of procs) {
    if (!inTree(p)) continue;
    if (p === pid) cpu.host += info.ms;
    else if (info.comm.startsWith('WebKitWebProces')) cpu.web += info.ms;
    else cpu.rest += info.ms;
  }
  return cpu;
}

async function pageFigures(file, lines) {
  let timing = null;
  const cpu = {};
  const plan = {
    mode: 'terminal-bench', file, lines, filler: FILLER, lastLine: LAST_LINE, keys: Number(values.keys),
    runs: Math.max(1, Number(values.runs)), renderers: values.renderers.split(','), timeoutMs: 1_200_000,
  };
  await runPlan(values.screens, plan, async (event, { pid }) => {
    if (event.type === 'timing') timing = event;
    if (event.type === 'cpu') {
      cpu[event.name] = cpuOf(pid);
      await post('/_test/screens/ack', { id: event.id });
    }
  }, {
    timeoutMs: 3_600_000,
    failureShot: join(tmpdir(), 'vantorelle-terminal-bench-failure.png'),
    prepare: (home) => prepareWorkspace({ bin: values.screens, home, gatewayUrl: `http://127.0.0.1:${PORT}` }),
  });
  if (!timing) throw new Error('the page reported no figures');
  const [idleStart, idleEnd] = [cpu['idle:start'], cpu['idle:end']];
  if (!idleStart || !idleEnd) throw new Error('no processor times for the page at rest');
  timing.idle.cpu = { host: idleEnd.host - idleStart.host, web: idleEnd.web - idleStart.web, rest: idleEnd.rest - idleStart.rest };
  // Each run's processor time, from the driver's notes at its start and its end.
  for (const figures of Object.values(timing.renderers)) {
    for (const run of [...(figures.cat ?? []), ...(figures.direct ?? [])]) {
      const start = cpu[`${run.cpu}:start`];
      const end = cpu[`${run.cpu}:end`];
      if (!start || !end) throw new Error(`no processor times for the run ${run.cpu}`);
      run.cpu = { host: end.host - start.host, web: end.web - start.web, rest: end.rest - start.rest };
    }
  }
  return timing;
}

const frames = (gaps) => `frame gap p95 ${f1(percentile(gaps, 0.95))} ms, max ${f1(Math.max(...gaps))} ms over ${gaps.length} frames`;

/** One line of the stages of `runs` (medians): what arrived, the parse, the renders and what is left. */
function stageLine(runs, fileBytes) {
  const m = (pick) => median(runs.map(pick));
  const ms = m((r) => r.ms);
  const parseMs = m((r) => r.stages.parseMs);
  const renderMs = m((r) => r.stages.renderMs);
  const arrived = m((r) => r.stages.arrivedBytes);
  const span = m((r) => r.stages.arrivalSpanMs);
  const parts = [];
  if (arrived > 0 && span > 0) {
    parts.push(`output arriving ${f1(arrived / MiB / (span / 1000))} MiB/s over ${f1(span)} ms in ${m((r) => r.stages.messages)} messages`);
  }
  parts.push(`parse ${f1(parseMs)} ms (${f1(fileBytes / MiB / (parseMs / 1000))} MiB/s of parse time, ${f1((100 * parseMs) / ms)} % of the run)`);
  parts.push(`renderer ${m((r) => r.stages.renders)} frames, p50 ${f1(m((r) => r.stages.renderP50))} ms, p95 ${f1(m((r) => r.stages.renderP95))} ms, ${f1(renderMs)} ms in all (${f1((100 * renderMs) / ms)} %)`);
  parts.push(`the rest ${f1(ms - parseMs - renderMs)} ms (${f1((100 * (ms - parseMs - renderMs)) / ms)} %: transport, layout and paint, waiting)`);
  if (typeof runs[0].stages.idleMs === 'number' && arrived > 0) {
    parts.push(`the emulator waited for output ${f1(m((r) => r.stages.idleMs))} ms, at most ${f1(m((r) => r.stages.peakQueued) / 1024)} KiB waited for it`);
  }
  const cpu = (pick) => m((r) => pick(r.cpu)) / (fileBytes / MiB);
  parts.push(`processor time per MiB: web process ${f1(cpu((c) => c.web))} ms, host ${f1(cpu((c) => c.host))} ms, shell and the rest ${f1(cpu((c) => c.rest))} ms`);
  return parts.join('; ');
}

const dir = mkdtempSync(join(tmpdir(), 'vantorelle-terminal-bench-'));
try {
  console.log(`load before: ${load()}`);
  const file = join(dir, 'bench.txt');
  const { bytes, lines } = writeBenchFile(file, Number(values.mib));
  const page = await pageFigures(file, lines);
  const host = hostFigures();
  const mib = Number(values.mib);
  const webgl = page.webgl;
  const idle = page.idle;
  const perSecond = (pick) => f1(pick / (idle.ms / 1000));
  console.log(`the task page at rest (${idle.animations} animations running): processor time per second: web process ${perSecond(idle.cpu.web)} ms, host ${perSecond(idle.cpu.host)} ms, the rest ${perSecond(idle.cpu.rest)} ms`);
  console.log(`WebGL in this web view: webgl2 ${webgl.webgl2 ? 'yes' : 'no'}, webgl ${webgl.webgl ? 'yes' : 'no'}` +
    `${webgl.renderer ? `, renderer "${webgl.renderer}"` : ''}${webgl.error ? `, error: ${webgl.error}` : ''}; the screen starts with the ${page.initialRenderer} renderer`);
  for (const [renderer, figures] of Object.entries(page.renderers)) {
    if (figures.unavailable) {
      console.log(`[${renderer}] not available in this web view`);
      continue;
    }
    const { trips, arrivals } = figures.echo;
    const arrived = arrivals.filter((n) => Number.isFinite(n));
    console.log(`[${renderer}] keystroke → echo on the screen, idle (${trips.length} keys): p50 ${f2(percentile(trips, 0.5))} ms, p95 ${f2(percentile(trips, 0.95))} ms` +
      `   | host-side echo round trip p50 ${f2(host.echoP50)} ms, p95 ${f2(host.echoP95)} ms`);
    if (arrived.length > 0) {
      const drawn = trips.map((trip, i) => trip - arrivals[i]).filter((n) => Number.isFinite(n));
      const waits = figures.echo.frameWaits.filter((n) => Number.isFinite(n));
      console.log(`  stages: typed → echo at the screen p50 ${f2(percentile(arrived, 0.5))} ms, p95 ${f2(percentile(arrived, 0.95))} ms; → drawn p50 ${f2(percentile(drawn, 0.5))} ms, p95 ${f2(percentile(drawn, 0.95))} ms` +
        (waits.length ? `, of which waiting for the next animation frame p50 ${f2(percentile(waits, 0.5))} ms, p95 ${f2(percentile(waits, 0.95))} ms` : ''));
    }
    const rate = (run) => bytes / MiB / (run.ms / 1000);
    const cat = median(figures.cat.map(rate));
    const direct = median(figures.direct.map(rate));
    const shown = figures.cat.every((run) => run.lastLineShown);
    console.log(`[${renderer}] cat ${mib} MiB into the shown terminal: ${f1(cat)} MiB/s (median of ${figures.cat.length}: ${figures.cat.map((r) => f1(rate(r))).join(', ')}; last line shown: ${shown ? 'yes' : 'NO'})` +
      `   | the same bytes straight into the emulator: ${f1(direct)} MiB/s (${figures.direct.map((r) => f1(rate(r))).join(', ')})   | host: one acking view ${host.view} MiB/s, raw pty reader ${host.raw} MiB/s`);
    console.log(`  ratio cat/emulator's own rate ${f2(cat / direct)} (runs in pairs: ${figures.cat.map((r, i) => f2(rate(r) / rate(figures.direct[i]))).join(', ')})   page/host view ${f2(cat / host.view)}`);
    console.log(`  frames during the cat: p95 gap ${f1(median(figures.cat.map((r) => percentile(r.frames, 0.95))))} ms (median of the runs), ${frames(figures.cat.flatMap((r) => r.frames))}`);
    console.log(`  frames during the direct write: p95 gap ${f1(median(figures.direct.map((r) => percentile(r.frames, 0.95))))} ms (median of the runs)`);
    console.log(`  stages of the cat: ${stageLine(figures.cat, bytes)}`);
    console.log(`  stages of the direct write: ${stageLine(figures.direct, bytes)}`);
  }
  console.log(`keystroke → echo in a second terminal while the first floods (${page.floodEcho.length} keys): p50 ${f2(percentile(page.floodEcho, 0.5))} ms, p95 ${f2(percentile(page.floodEcho, 0.95))} ms, max ${f2(Math.max(...page.floodEcho))} ms` +
    `; the flood outlasted the samples: ${page.floodOutlastedSamples ? 'yes' : 'NO'}`);
  console.log(`  the page during that flood: ${frames(page.floodFrames)}`);
  console.log(`emulator write faults reported on the console: ${page.consoleFaults}`);
  console.log(`load after: ${load()}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
