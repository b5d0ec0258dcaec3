#!/usr/bin/env node
// Benchmark of fetch-proxy bodies through the page in the real host under Xvfb: the page's fetch
// downloads a 90 MiB body from the dev service (its /stream route) and times it in the page,
// once with the framework's web process extension beside the host (body chunks as bytes) and
// once from a copy of the host in a folder without "web-extensions" (the custom-scheme path).
// Prints the runs of each, their medians and the ratio. Uses port 8787 (where dev and e2e
// builds point): run it in a private network namespace.
//
//   unshare -n sh -c 'ip link set lo up; node bench/page_fetch/run.mjs build/dev/bench/page_fetch/vantorelle-bench-page-fetch'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { freshHome, removeHome, startDevService, startDisplay, startHost, stopAll } from '../../scripts/screens/driver.mjs';

const bin = process.argv[2] && resolve(process.argv[2]);
if (!bin) {
  console.error('usage: node bench/page_fetch/run.mjs <vantorelle-bench-page-fetch binary>');
  process.exit(2);
}

const round = (value) => Math.round(value * 100) / 100;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

/** One host run of the page script: its report, or an error with the host's output. */
async function measure(host, display) {
  const home = freshHome();
  try {
    const started = startHost(host, { home, display, args: ['--smoke-test'] });
    const code = await new Promise((done) => started.child.once('close', done));
    const line = started.output().split('\n').find((l) => l.startsWith('VANTORELLE_E2E '));
    if (code !== 0 || !line) throw new Error(`the host exited with ${code}:\n${started.output()}`);
    const result = JSON.parse(line.slice('VANTORELLE_E2E '.length));
    if (result.fatal) throw new Error(`the page failed: ${result.fatal}`);
    return result;
  } finally {
    removeHome(home);
  }
}

const bare = mkdtempSync(join(tmpdir(), 'vantorelle-bench-bare-'));
try {
  await startDevService();
  const { display } = await startDisplay();
  // The copy finds no "web-extensions" beside it, so its web view runs without the extension.
  const copy = join(bare, basename(bin));
  copyFileSync(bin, copy);
  const withExtension = await measure(bin, display);
  const without = await measure(copy, display);
  const ms = (list) => list.map((v) => `${v.toFixed(0)} ms`).join(', ');
  const a = median(without.runs);
  const b = median(withExtension.runs);
  console.log(`page fetch of a ${withExtension.mib} MiB body through the fetch proxy, timed in the page (${withExtension.runs.length} runs after a warm-up)`);
  console.log(`  without the web process extension (delivery: ${without.delivery}): ${ms(without.runs)}; median ${a.toFixed(0)} ms, ${(without.mib / (a / 1000)).toFixed(0)} MiB/s`);
  console.log(`  with the web process extension    (delivery: ${withExtension.delivery}): ${ms(withExtension.runs)}; median ${b.toFixed(0)} ms, ${(withExtension.mib / (b / 1000)).toFixed(0)} MiB/s`);
  console.log(`  ratio without / with: ${(a / b).toFixed(2)}`);
  console.log(`BENCH_JSON ${JSON.stringify({ mib: withExtension.mib, withoutMs: without.runs.map(round), withMs: withExtension.runs.map(round), ratio: round(a / b) })}`);
} catch (error) {
  console.error(`bench page_fetch: ${error.message}`);
  process.exitCode = 1;
} finally {
  stopAll();
  rmSync(bare, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);
