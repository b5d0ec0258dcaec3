#!/usr/bin/env node
// Transcript benchmark in Chromium: the task transcript on its test page
// (web/agent/harness), built and served under the release content security
// policy.
//
//   node bench/transcript/transcript.mjs [--runs N] [--seconds S]
//
// Prints, each beside a baseline measured in the same run:
//   - time to first paint and to settled for 500 turns of 50 tool steps
//     (baseline: one turn of 50 steps);
//   - frame intervals while a run streams 200 tokens/s into it, with frames
//     not held to the display rate (baseline: the same page idle);
//   - the page's memory (JS heap, DOM nodes) with the transcript shown
//     (baseline: the page before mounting it);
//   - the highlighter's cache hit rate over a scroll through 100 turns and back.
import { cpus, loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import { buildHarness, launchBenchChromium, openHarness } from '../../web/e2e/transcriptHarness.mjs';

const { values } = parseArgs({ options: { runs: { type: 'string', default: '5' }, seconds: { type: 'string', default: '5' } } });
const RUNS = Math.max(1, Number(values.runs));
const SECONDS = Math.max(1, Number(values.seconds));
const TOKENS_PER_SECOND = 200;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const ms = (x) => `${x.toFixed(1)} ms`;
const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

async function metrics(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const get = (name) => list.find((m) => m.name === name)?.value ?? 0;
  return { heap: get('JSHeapUsedSize'), nodes: get('Nodes') };
}

/**
 * First paint and settled, in a page whose code has run once: the way a user
 * opens a long task in the running app. Each run: a fresh page, a one-turn
 * transcript (the cold figure), then `turns` x `steps`, then one turn again
 * (the warm baseline).
 */
async function firstPaint(browser, url, turns, steps) {
  const cold = [];
  const big = [];
  const small = [];
  for (let i = 0; i < RUNS; i += 1) {
    const { page } = await openHarness(browser, url);
    await page.evaluate(() => window.__transcript.loadHighlighter());
    cold.push(await page.evaluate(([s]) => window.__transcript.mountSynthetic(1, s), [steps]));
    big.push(await page.evaluate(([t, s]) => window.__transcript.mountSynthetic(t, s), [turns, steps]));
    small.push(await page.evaluate(([s]) => window.__transcript.mountSynthetic(1, s), [steps]));
    await page.close();
  }
  const pick = (xs, key) => median(xs.map((x) => x[key]));
  return {
    firstPaint: pick(big, 'firstPaintMs'),
    settled: pick(big, 'settledMs'),
    build: pick(big, 'buildMs'),
    smallPaint: pick(small, 'firstPaintMs'),
    smallSettled: pick(small, 'settledMs'),
    coldPaint: pick(cold, 'firstPaintMs'),
  };
}

async function frames(page, seconds) {
  return page.evaluate(
    (s) =>
      new Promise((resolve) => {
        const out = [];
        let last = performance.now();
        const end = last + s * 1000;
        const tick = (now) => {
          out.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else resolve(out);
        };
        requestAnimationFrame(tick);
      }),
    seconds,
  );
}

const site = await buildHarness();
const browser = await launchBenchChromium();
try {
  console.log(`transcript benchmark (Chromium, release policy, median of ${RUNS} runs; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);

  const paint = await firstPaint(browser, site.url, 500, 50);
  console.log(
    `  500 x 50 first paint   ${ms(paint.firstPaint)}   (1 x 50: ${ms(paint.smallPaint)}, ratio ${(paint.firstPaint / paint.smallPaint).toFixed(2)})   budget 300 ms: ${paint.firstPaint < 300 ? 'met' : 'MISSED'}`,
  );
  console.log(`  500 x 50 settled       ${ms(paint.settled)}   (1 x 50: ${ms(paint.smallSettled)})`);
  console.log(`  first transcript on a fresh page (code not yet run), 1 x 50: ${ms(paint.coldPaint)}`);
  console.log(`  building the 75,000 records of the transcript itself: ${ms(paint.build)} (outside the figures above)`);

  const { page } = await openHarness(browser, site.url);
  const empty = await metrics(page);
  await page.evaluate(() => window.__transcript.loadHighlighter());
  await page.evaluate(() => window.__transcript.mountSynthetic(500, 50));
  await page.waitForTimeout(500);
  const shown = await metrics(page);
  console.log(`  memory with 500 x 50   JS heap ${mib(shown.heap)}, ${shown.nodes} DOM nodes   (page before: ${mib(empty.heap)}, ${empty.nodes} nodes)`);

  const idle = await frames(page, 2);
  await page.evaluate((rate) => window.__transcript.startStreaming(rate), TOKENS_PER_SECOND);
  const streaming = await frames(page, SECONDS);
  const stats = await page.evaluate(() => window.__transcript.stopStreaming());
  const work = stats.frameWork;
  console.log(
    `  streaming ${TOKENS_PER_SECOND} tokens/s    frame time p50 ${ms(percentile(work, 50))}, p95 ${ms(percentile(work, 95))}, max ${ms(Math.max(...work))} over ${work.length} frames   budget p95 16 ms: ${percentile(work, 95) < 16 ? 'met' : 'MISSED'}`,
  );
  console.log(
    `                         frame interval p50 ${ms(percentile(streaming, 50))}, p95 ${ms(percentile(streaming, 95))} (idle page: p50 ${ms(percentile(idle, 50))}, p95 ${ms(percentile(idle, 95))}); ${stats.tokens} tokens in ${stats.publishes} publishes, render and layout per publish p95 ${ms(percentile(stats.commitMs, 95))}`,
  );

  // Highlighting: scroll through the last 100 turns and back; code blocks come and go with the rows.
  const hits = await page.evaluate(async () => {
    const scroller = document.querySelector('.ac-message-list-scroll');
    const before = window.__transcript.cacheStats();
    const step = scroller.clientHeight * 0.8;
    const bottom = scroller.scrollHeight;
    const frame = () => window.__transcript.afterPaint();
    while (scroller.scrollTop > 0 && !document.querySelector('[data-key="h-1400"]')) {
      scroller.scrollTop -= step;
      await frame();
    }
    const turned = window.__transcript.cacheStats();
    while (scroller.scrollTop + scroller.clientHeight < bottom - 10) {
      scroller.scrollTop += step;
      await frame();
    }
    const after = window.__transcript.cacheStats();
    return { before, turned, after };
  });
  const lookups = (s) => s.hits + s.misses;
  const down = { hits: hits.turned.hits - hits.before.hits, misses: hits.turned.misses - hits.before.misses };
  const back = { hits: hits.after.hits - hits.turned.hits, misses: hits.after.misses - hits.turned.misses };
  console.log(
    `  highlighter (${hits.after.engine})     hit rate ${((100 * (down.hits + back.hits)) / (lookups(down) + lookups(back))).toFixed(1)} % over ${lookups(down) + lookups(back)} lookups (going up ${((100 * down.hits) / Math.max(1, lookups(down))).toFixed(1)} %, coming back ${((100 * back.hits) / Math.max(1, lookups(back))).toFixed(1)} %), ${hits.after.size} entries kept (at most 500)`,
  );
  await page.close();
} finally {
  await browser.close();
  await site.close();
}
