#!/usr/bin/env node
// Benchmarks of the workspace screens in Debian's Chromium, on the built page
// under the release content security policy: opening a 5 MiB file in the
// editor, a 20 000-entry folder listed and rendered, the quick-open index of
// 20 000 files, and the diff view of a 10 000-line change. Each figure is the
// median of several runs, printed beside a baseline measured in the same run
// where one exists.
//
//   node bench/workspace_page/run.mjs [--runs 5]
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { buildAndPreview, launchChromium, OUT_DIR } from '../../web/e2e/env.mjs';

const { values } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });
const runs = Math.max(1, Number(values.runs) || 5);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

const site = await buildAndPreview({
  input: { bench: join(import.meta.dirname, '..', '..', 'web', 'e2e', 'workspace', 'bench.html') },
  outDir: join(OUT_DIR, 'bench'),
});
const browser = await launchChromium();
const errors = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${site.url}e2e/workspace/bench.html`);
  await page.waitForSelector('body[data-bench-ready="true"]');
  const measure = async (name, ...args) => {
    const list = [];
    for (let i = 0; i < runs + 1; i += 1) {
      const value = await page.evaluate(([n, a]) => window.__bench[n](...a), [name, args]);
      if (i > 0) list.push(typeof value === 'number' ? value : value.ms);
    }
    return median(list);
  };

  const MiB5 = 5 * 1024 * 1024;
  const open = await measure('openFile', MiB5);
  const textarea = await measure('textarea', MiB5);
  const listing = await measure('listing', 20_000);
  const plain = await measure('plainRows', 20_000);
  const index = await measure('index', 20_000);
  const indexed = await page.evaluate(() => window.__bench.index(20_000));
  const diff = await measure('diff', 10_000);

  console.log(`workspace page benchmarks (Chromium, median of ${runs} runs after one warm-up)`);
  console.log(`  open a 5 MiB file in the editor:        ${ms(open)}   (the same text in a plain textarea: ${ms(textarea)}; ratio ${(open / textarea).toFixed(2)})`);
  console.log(`  20 000-entry folder listed and shown:   ${ms(listing)}   (20 000 plain rows in the page: ${ms(plain)}; ratio ${(listing / plain).toFixed(2)})`);
  console.log(`  quick-open index of 20 000 files:       ${ms(index)}   (${indexed.files} files)`);
  console.log(`  diff view of a 10 000-line change:      ${ms(diff)}`);
  if (errors.length > 0) throw new Error(`page errors: ${errors.join('; ')}`);
} finally {
  await browser.close();
  await site.close();
}
