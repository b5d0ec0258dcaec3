// The transcript's test page (web/agent/harness/transcript.html), built on its
// own and served by `vite preview` under the release content security policy.
// Used by the transcript's page flows and by bench/transcript.
//
//   node web/e2e/transcriptHarness.mjs --screens DIR   saves PNGs of the page in both themes
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build, preview } from 'vite';
import { launchChromium, openPage, releasePolicy } from './env.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
export const HARNESS_PATH = 'agent/harness/transcript.html';

/** Builds the test page (into a temporary folder) and serves it; `url` is the page's address. */
export async function buildHarness() {
  const outDir = mkdtempSync(join(tmpdir(), 'vantorelle-transcript-page-'));
  await build({
    root: web,
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true, chunkSizeWarningLimit: 4096, minify: process.env.TRANSCRIPT_PAGE_MINIFY !== '0', rollupOptions: { input: { transcript: join(web, HARNESS_PATH) } } },
  });
  const server = await preview({
    root: web,
    logLevel: 'warn',
    build: { outDir },
    // Port 0: the system picks a free one.
    preview: { host: '127.0.0.1', port: 0, strictPort: true, headers: { 'Content-Security-Policy': releasePolicy() } },
  });
  const base = server.resolvedUrls?.local[0];
  if (!base) throw new Error('vite preview gave no address');
  return {
    url: new URL(HARNESS_PATH, base).href,
    outDir,
    close: async () => {
      await server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/**
 * Chromium for measuring: frames not held to the display's rate, so a frame's
 * interval is the work it took; precise memory figures.
 */
export function launchBenchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-gpu-vsync', '--disable-frame-rate-limit', '--enable-precise-memory-info',
      '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    ],
  });
}

/** Opens the test page in `browser`, recording policy violations and page errors. */
export async function openHarness(browser, url, { viewport = { width: 1100, height: 820 }, query = '' } = {}) {
  const page = await openPage(browser, { viewport });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(`${url}${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
  return { page, errors };
}

async function screens(dir) {
  mkdirSync(dir, { recursive: true });
  const site = await buildHarness();
  const browser = await launchChromium();
  try {
    for (const theme of ['dark', 'light']) {
      const { page } = await openHarness(browser, site.url, { query: `?theme=${theme}` });
      await page.evaluate(() => window.__transcript.loadHighlighter());
      await page.evaluate(() => window.__transcript.mountShowcase(true));
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(dir, `transcript-${theme}.png`) });
      await page.evaluate(() => {
        const scroller = document.querySelector('.ac-message-list-scroll');
        scroller.scrollTop = 0;
      });
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(dir, `transcript-${theme}-top.png`) });
      await page.evaluate(() => window.__transcript.mountSynthetic(500, 50));
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(dir, `transcript-${theme}-long.png`) });
      await page.evaluate(() => window.__transcript.mountUnconvertible());
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(dir, `transcript-${theme}-unshown.png`) });
      await page.evaluate(() => window.__transcript.mountMath());
      await page.locator('.ac-math--display .katex-display').first().waitFor();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(dir, `transcript-${theme}-math.png`) });
      await page.close();
    }
  } finally {
    await browser.close();
    await site.close();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--screens');
  if (at < 0 || !process.argv[at + 1]) {
    console.error('usage: node web/e2e/transcriptHarness.mjs --screens DIR');
    process.exit(2);
  }
  await screens(process.argv[at + 1]);
}
