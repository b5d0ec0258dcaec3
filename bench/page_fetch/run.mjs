#!/usr/bin/env node
// Benchmark of fetch-proxy bodies through the page in the real host under Xvfb: the page's fetch
// downloads a 90 MiB body from the dev service (its /stream route) and reads it with a stream
// reader, timed in the page, in runs that alternate with the same web view's channel carrying
// 64 MiB in 64 KiB frames (the rate this web view can take, the baseline of the same run), beside
// the dev service's own rate for the same body read by curl. Once
// with the framework's web process extension beside the host (body chunks as bytes through shared
// memory) and once from a copy of the host in a folder without "web-extensions" (the
// custom-scheme path). Prints the runs, the stages of the body (the proxy's pieces and pauses,
// the channel's batches and acknowledgements, the page's reader), the medians and the ratios.
// Fails (exit 1) when a run or a figure it needs is missing. Uses port 8787 (where dev and e2e
// builds point), in a network namespace of its own where the system allows one (scripts/isolate.sh).
//
//   node bench/page_fetch/run.mjs build/dev/bench/page_fetch/vantorelle-bench-page-fetch
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { freshHome, ownNetwork, PORT, removeHome, startDevService, startDisplay, startHost, stopAll } from '../../scripts/screens/driver.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const TARGET_TO_CHANNEL = 0.25;
const MiB = 1048576;

const bin = process.argv[2] && resolve(process.argv[2]);
if (!bin) {
  console.error('usage: node bench/page_fetch/run.mjs <vantorelle-bench-page-fetch binary>');
  process.exit(2);
}

const round = (value) => Math.round(value * 100) / 100;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

class MissingFigure extends Error {}
function need(value, what) {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new MissingFigure(`missing figure: ${what}`);
  return value;
}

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

// A figure's growth over one run (the host's totals before and after it).
const grew = (run, path) => {
  const pick = (o) => path.reduce((node, key) => (node == null ? undefined : node[key]), o);
  const a = pick(run.before), b = pick(run.after);
  return typeof a === 'number' && typeof b === 'number' ? b - a : undefined;
};

function report(label, result, { expectExtension, minimumRuns }) {
  if (expectExtension && result.delivery !== 'extension')
    throw new MissingFigure(`the web process extension did not carry the bytes (delivery: ${result.delivery})`);
  const fetchRates = result.fetches.map((r) => need(r.bytes / MiB / (r.ms / 1000), `${label}: a fetch run`));
  const channelRates = result.channels.map((r) => need(r.bytes / MiB / (r.ms / 1000), `${label}: a channel run`));
  if (fetchRates.length < minimumRuns || channelRates.length < minimumRuns)
    throw new MissingFigure(`${label}: fewer than ${minimumRuns} runs each`);
  const fetchMedian = median(fetchRates);
  const channelMedian = median(channelRates);
  const list = (rates) => rates.map((r) => r.toFixed(0)).join(' ');
  console.log(`${label} (delivery: ${result.delivery}), ${result.fetches.length} alternating runs each, MiB/s:`);
  console.log(`  fetch body, ${result.mib} MiB read by the page's stream reader: median ${fetchMedian.toFixed(0)} (runs: ${list(fetchRates)})`);
  console.log(`  channel, ${result.channel_mib} MiB in 64 KiB frames:               median ${channelMedian.toFixed(0)} (runs: ${list(channelRates)})`);

  const medOf = (runs, f) => {
    const values = runs.map((r) => f(r, r.stages)).filter((v) => typeof v === 'number' && Number.isFinite(v));
    return values.length ? median(values) : NaN;
  };
  const med = (f) => medOf(result.fetches, f);
  const line = (what, value, unit = 'ms') =>
    console.log(`    ${what.padEnd(64)} ${Number.isFinite(value) ? value.toFixed(unit === 'ms' ? 1 : 0).padStart(9) : '        -'} ${unit}`);
  console.log('  stages of one fetch body (median of the runs; sums over pieces and batches, which overlap):');
  line('proxy: pieces as libcurl delivered them', med((r, s) => grew(s, ['fetch', 'pieces'])), '');
  line('proxy: largest piece', med((r, s) => s.after.fetch.largest_piece), 'bytes');
  line('proxy: pauses while the page was behind', med((r, s) => grew(s, ['fetch', 'pauses'])), '');
  line('proxy: time paused', med((r, s) => grew(s, ['fetch', 'paused_ms'])));
  const batches = (m) => {
    line('channel: batches', m((r, s) => grew(s, ['delivery', 'batches'])), '');
    line('channel: batches in shared memory', m((r, s) => grew(s, ['delivery', 'batches_in_ring'])), '');
    line('channel: flushes held by the batches in flight', m((r, s) => grew(s, ['delivery', 'flushes_held'])), '');
    for (const [what, key] of [
      ['channel: frames into shared memory (host)', 'batch_prepare'],
      ['channel: messages, host sent -> web process has it', 'batch_message'],
      ['channel: the page\'s ArrayBuffer allocated (web process)', 'batch_array'],
      ['channel: copy into it (web process)', 'batch_copy'],
      ['channel: the page\'s handling (channel callbacks)', 'batch_page'],
      ['channel: acknowledgements, web process -> host', 'batch_reply'],
      ['channel: round trips, sent -> acknowledged', 'batch_round_trip'],
    ]) line(what, m((r, s) => grew(s, ['delivery', key, 'total_ms'])));
  };
  if (expectExtension) batches(med);
  line('page: fetch() -> response head', med((r) => r.head_ms));
  line('page: reads', med((r) => r.reads), '');
  line('page: waiting in reader.read()', med((r) => r.read_wait_ms));
  line('page: fetch() -> last byte read (wall)', med((r) => r.ms));
  if (expectExtension) {
    console.log('  stages of one channel run (median of the runs):');
    batches((f) => medOf(result.channels, f));
    line('page: first invoke -> last frame (wall)', medOf(result.channels, (r) => r.ms));
  }
  const ratio = fetchMedian / channelMedian;
  console.log(`  fetch body / channel of the same run: ${ratio.toFixed(2)} (target >= ${TARGET_TO_CHANNEL}: ${ratio >= TARGET_TO_CHANNEL ? 'met' : 'not met'})`);
  return { fetchMedian, channelMedian, fetchRates, channelRates, ratio };
}

// The dev service alone: the same body read by curl, MiB/s. What the server gives on this machine
// bounds the page's fetch from above, whatever the bridge carries.
function serverRates(pieces, piece, runs) {
  const url = `http://127.0.0.1:${PORT}/vantorelle-api/stream?chunks=${pieces}&size=${piece}`;
  const rates = [];
  for (let i = 0; i < runs; i++) {
    const run = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{size_download} %{time_total}', url], { encoding: 'utf8' });
    const [bytes, seconds] = (run.stdout ?? '').trim().split(' ').map(Number);
    if (run.status !== 0 || bytes !== pieces * piece) throw new MissingFigure(`curl read ${bytes} of ${pieces * piece} bytes (exit ${run.status}): ${run.stderr}`);
    rates.push(need(bytes / MiB / seconds, 'a run of the dev service alone'));
  }
  return rates;
}

const bare = mkdtempSync(join(tmpdir(), 'vantorelle-bench-bare-'));
try {
  await startDevService();
  const { display } = await startDisplay();
  // The copy finds no "web-extensions" beside it, so its web view runs without the extension.
  const copy = join(bare, basename(bin));
  copyFileSync(bin, copy);
  const serverBefore = serverRates(360, 262144, 3);
  const withExtension = await measure(bin, display);
  const server = [...serverBefore, ...serverRates(withExtension.body_pieces, withExtension.body_piece, 2)];
  console.log(`page fetch of a ${withExtension.mib} MiB body through the fetch proxy, timed in the page (after a warm-up); the dev service writes it in ${withExtension.body_piece / 1024} KiB pieces`);
  console.log(`the dev service alone, the same body read by curl (3 runs before the host's, 2 after): median ${median(server).toFixed(0)} MiB/s (runs: ${server.map((r) => r.toFixed(0)).join(' ')})`);
  const a = report('with the web process extension', withExtension, { expectExtension: true, minimumRuns: 5 });
  console.log(`  fetch body / the dev service alone: ${(a.fetchMedian / median(server)).toFixed(2)}`);
  const without = await measure(copy, display);
  const b = report('without the web process extension', without, { expectExtension: false, minimumRuns: 3 });
  console.log(`  with / without the extension (fetch medians): ${(a.fetchMedian / b.fetchMedian).toFixed(2)}`);
  console.log(`BENCH_JSON ${JSON.stringify({
    mib: withExtension.mib,
    serverMiBps: server.map(round),
    with: { fetchMiBps: a.fetchRates.map(round), channelMiBps: a.channelRates.map(round), ratio: round(a.ratio) },
    without: { fetchMiBps: b.fetchRates.map(round), channelMiBps: b.channelRates.map(round), ratio: round(b.ratio) },
    targetToChannel: TARGET_TO_CHANNEL,
  })}`);
} catch (error) {
  console.error(`bench page_fetch: FAILED: ${error.message}`);
  process.exitCode = 1;
} finally {
  await stopAll();
  rmSync(bare, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);
