// The page's terminals in the real host under Xvfb, beside the host-side terminal figures of
// bench-watch-terminal measured in the same run:
// - keystroke → echo on the screen (p50, p95): a key typed into the emulator's input element,
//   through the page, the host's `local_terminal_input`, the shell's echo, the host's output
//   channel and the emulator, until the echoed character is in the screen's rows;
// - throughput of `cat` of a 200 MiB text file into the shown terminal, until the line the shell
//   prints after it is on the screen, beside the host's one acking view of the same `cat`;
// - the page meanwhile: animation-frame gaps during that `cat`, and keystroke → echo in a second
//   terminal while the first one floods out of sight.
//
//   node bench/terminal/terminal.mjs [--keys 100] [--mib 200]
//     [--screens build/dev/tests/local-runs/vantorelle-e2e-screens] [--host-bench build/dev/bench/watch_terminal/bench-watch-terminal]
//
// It uses port 8787: run it in a private network namespace on a shared machine:
//   unshare -n sh -c 'ip link set lo up; node bench/terminal/terminal.mjs'
import { spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { PORT, REPO, runPlan } from '../../scripts/screens/driver.mjs';
import { prepareWorkspace } from '../../scripts/screens/workspace.mjs';

const { values } = parseArgs({
  options: {
    keys: { type: 'string', default: '100' },
    mib: { type: 'string', default: '200' },
    screens: { type: 'string', default: join(REPO, 'build', 'dev', 'tests', 'local-runs', 'vantorelle-e2e-screens') },
    'host-bench': { type: 'string', default: join(REPO, 'build', 'dev', 'bench', 'watch_terminal', 'bench-watch-terminal') },
  },
});

const LAST_LINE = 'the last line of the bench file';

/** A text file of numbered 100-byte lines, about `mib` MiB in all, ending in LAST_LINE. */
function writeBenchFile(file, mib) {
  const filler = ' lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut l';
  const lines = Math.floor((mib * 1024 * 1024 - LAST_LINE.length - 1) / 100);
  const fd = openSync(file, 'w');
  for (let first = 0; first < lines; first += 10_000) {
    const block = [];
    for (let line = first; line < Math.min(lines, first + 10_000); line++) block.push(`${String(line).padStart(8, '0')}${filler.slice(0, 91)}\n`);
    writeSync(fd, block.join(''));
  }
  writeSync(fd, `${LAST_LINE}\n`);
  closeSync(fd);
  return statSync(file).size;
}

const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
};
const f1 = (n) => n.toFixed(1);
const f2 = (n) => n.toFixed(2);

function hostFigures() {
  const run = spawnSync(values['host-bench'], { encoding: 'utf8', timeout: 600_000 });
  if (run.status !== 0) throw new Error(`bench-watch-terminal failed: ${run.stderr || run.error}`);
  const cat = run.stdout.match(/cat 200 MiB: one acking view (\d+) MiB\/s .*raw pty reader (\d+) MiB\/s/);
  const echo = run.stdout.match(/keystroke echo round trip \(\d+ keys\): p50 ([\d.]+) ms, p95 ([\d.]+) ms/);
  if (!cat || !echo) throw new Error(`bench-watch-terminal printed no terminal figures:\n${run.stdout}`);
  return { view: Number(cat[1]), raw: Number(cat[2]), echoP50: Number(echo[1]), echoP95: Number(echo[2]) };
}

async function pageFigures(file, bytes) {
  let timing = null;
  await runPlan(values.screens, { mode: 'terminal-bench', file, lastLine: LAST_LINE, keys: Number(values.keys), timeoutMs: 600_000 }, (event) => {
    if (event.type === 'timing') timing = event;
  }, {
    timeoutMs: 1_200_000,
    prepare: (home) => prepareWorkspace({ bin: values.screens, home, gatewayUrl: `http://127.0.0.1:${PORT}` }),
  });
  if (!timing) throw new Error('the page reported no figures');
  return { ...timing, bytes };
}

const dir = mkdtempSync(join(tmpdir(), 'vantorelle-terminal-bench-'));
try {
  const file = join(dir, 'bench.txt');
  const bytes = writeBenchFile(file, Number(values.mib));
  const page = await pageFigures(file, bytes);
  const host = hostFigures();
  const pageRate = page.bytes / (1024 * 1024) / (page.catMs / 1000);
  const frames = (gaps) => `frame gap p95 ${f1(percentile(gaps, 0.95))} ms, max ${f1(Math.max(...gaps))} ms over ${gaps.length} frames`;
  console.log(`keystroke → echo on the screen, idle (${page.idleEcho.length} keys): p50 ${f2(percentile(page.idleEcho, 0.5))} ms, p95 ${f2(percentile(page.idleEcho, 0.95))} ms` +
    `   | host-side echo round trip p50 ${f2(host.echoP50)} ms, p95 ${f2(host.echoP95)} ms`);
  console.log(`cat ${Number(values.mib)} MiB into the shown terminal: ${f1(pageRate)} MiB/s (${page.catMs.toFixed(0)} ms, ${page.bytes} bytes; last line shown: ${page.lastLineShown ? 'yes' : 'NO'})` +
    `   | host: one acking view ${host.view} MiB/s, raw pty reader ${host.raw} MiB/s   page/host view ${f2(pageRate / host.view)}`);
  console.log(`  the page during that cat: ${frames(page.catFrames)}`);
  console.log(`keystroke → echo in a second terminal while the first floods (${page.floodEcho.length} keys): p50 ${f2(percentile(page.floodEcho, 0.5))} ms, p95 ${f2(percentile(page.floodEcho, 0.95))} ms, max ${f2(Math.max(...page.floodEcho))} ms` +
    `; the flood outlasted the samples: ${page.floodOutlastedSamples ? 'yes' : 'NO'}`);
  console.log(`  the page during that flood: ${frames(page.floodFrames)}`);
  console.log(`emulator write faults reported on the console: ${page.consoleFaults}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
