// Starts what the page flows need: the dev service, a build of the page with a
// test crash-report address, `vite preview` of it under the release content
// security policy, and Debian's chromium.
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build, preview } from 'vite';
import { launchDevService } from '../../tools/dev-service/launch.mjs';
import { PATIENCE_MS } from '../../tests/support/wait.mjs';
import { releasePolicy } from '../build/deploymentHeaders.mjs';

export { deadline, PATIENCE_MS, sleep, until } from '../../tests/support/wait.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
export const OUT_DIR = join(here, '.dist');
export const TEST_DSN = 'https://0123456789abcdef0123456789abcdef@crash.localhost/42';

export { releasePolicy };

export async function startDevService(extraArgs = []) {
  const { child, info } = await launchDevService(['--port', '0', '--tls-port', '0', '--exit-with-stdin', ...extraArgs]);
  return { info, stop: () => { child.stdin.end(); child.kill('SIGTERM'); } };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * The chunk graph of a build: for each entry (its HTML page), the files its
 * first script loads before anything runs (the entry chunk and its static
 * imports, transitively), and which chunk files hold modules matching a pattern.
 */
export function chunkGraph(output) {
  const chunks = new Map(output.filter((item) => item.type === 'chunk').map((chunk) => [chunk.fileName, chunk]));
  const firstScript = (entry) => {
    const seen = new Set();
    const stack = [entry.fileName];
    while (stack.length > 0) {
      const file = stack.pop();
      if (seen.has(file)) continue;
      seen.add(file);
      stack.push(...(chunks.get(file)?.imports ?? []));
    }
    return seen;
  };
  return {
    entries: [...chunks.values()].filter((chunk) => chunk.isEntry).map((chunk) => ({ name: chunk.name, files: firstScript(chunk) })),
    holding: (pattern) => [...chunks.values()].filter((chunk) => chunk.moduleIds.some((id) => pattern.test(id))).map((chunk) => chunk.fileName),
    dynamicImports: (file) => chunks.get(file)?.dynamicImports ?? [],
    css: (files) => [...files].flatMap((file) => [...(chunks.get(file)?.viteMetadata?.importedCss ?? [])]),
  };
}

/** Builds the page (or the pages of `input`) into `outDir` and serves it under the release policy. */
export async function buildAndPreview({ input, outDir = OUT_DIR } = {}) {
  process.env.VITE_SENTRY_DSN = TEST_DSN;
  const built = await build({ root: web, logLevel: 'warn', build: { outDir, emptyOutDir: true, ...(input ? { rollupOptions: { input } } : {}) } });
  const output = (Array.isArray(built) ? built[0] : built).output;
  const port = await freePort();
  const server = await preview({
    root: web,
    logLevel: 'warn',
    build: { outDir },
    preview: { host: '127.0.0.1', port, strictPort: true, headers: { 'Content-Security-Policy': releasePolicy() } },
  });
  return { url: `http://127.0.0.1:${port}/`, close: () => server.close(), chunks: chunkGraph(output) };
}

export async function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs],
  });
}

/**
 * A page of `browser` (or of a context) whose waits and actions guard against a hang for
 * PATIENCE_MS: on a slow or busy machine they take longer, and only a hang fails them.
 */
export async function openPage(browser, options = {}) {
  const page = await browser.newPage(options);
  page.setDefaultTimeout(PATIENCE_MS);
  return page;
}

/** A browser context whose pages' waits guard against a hang for PATIENCE_MS. */
export async function openContext(browser, options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(PATIENCE_MS);
  return context;
}

/**
 * What a file of page flows shares: the dev service (its own process unless `start` and `stop`
 * say otherwise), the built page under the release policy and Chromium, started before its tests
 * and stopped after.
 */
export function flowEnvironment({ start = startDevService, stop = (service) => service.stop() } = {}) {
  const env = { service: null, site: null, browser: null };
  before(async () => {
    env.service = await start();
    env.site = await buildAndPreview();
    env.browser = await launchChromium();
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
    if (env.service) await stop(env.service);
  });
  return env;
}
