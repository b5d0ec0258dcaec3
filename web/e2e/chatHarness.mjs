// What the chat page flows share: the dev service in this process (its model
// gateway open), the built page, the fake host with local runs relayed to the
// real runtime executable when it is built (localRunsHost.mjs), and helpers to
// read what the page sent.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevService } from '../../tools/dev-service/src/app.mjs';
import { makeFolder, runtimeBuilt } from '../client/testing/runtimeBridge.mjs';
import { installFakeHost } from './fakeHost.mjs';
import { localRunsHost } from './localRunsHost.mjs';
import { openPage } from './env.mjs';

export { until } from './env.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export async function startService() {
  const service = await startDevService({ port: 0, tlsPort: 0, gatewayOpen: true });
  const origin = `http://127.0.0.1:${service.info.port}`;
  const call = async (method, path, body) => {
    const response = await fetch(`${origin}${path}`, { method, ...(body === undefined ? {} : { body: JSON.stringify(body) }) });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
    return response.json().catch(() => null);
  };
  return { info: service.info, origin, call, close: () => service.close() };
}

export const fixture = (name) => JSON.parse(readFileSync(join(here, 'fixtures', name), 'utf8'));

const LOCAL_LIBRARY = '/tmp/vantorelle-e2e-library';

/**
 * A page with the fake host. With `local`, the host has local runs: linked
 * folders kept here and runtime ports relayed to the real runtime; every line
 * the page sends is kept in `runtimeLines`.
 */
export async function openChat(browser, site, service, { local = null, viewport = { width: 1280, height: 860 } } = {}) {
  const page = await openPage(browser, { viewport });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const localHost = local ? localRunsHost(page, { gatewayUrl: service.origin, folders: local.folders, pick: local.pick }) : null;
  await localHost?.followReloads();
  const overrides = localHost ? localHost.commands : {};
  const host = await installFakeHost(page, service.info, overrides, local ? { localRuns: { libraryDir: LOCAL_LIBRARY } } : {});
  await page.goto(`${site.url}agent/chat`);
  return {
    page,
    host,
    errors,
    runtimeLines: localHost?.runtimeLines ?? [],
    close: async () => {
      await page.close();
      await localHost?.dispose();
    },
  };
}

export { makeFolder, runtimeBuilt };

/** The JSON bodies of the page's requests through the fake host whose URL matches. */
export function sentBodies(host, method, pattern) {
  return host.log
    .filter((entry) => entry.command === 'api_fetch' && entry.args.request.method === method && pattern.test(entry.args.request.url))
    .map((entry) => {
      const body = entry.args.request.body;
      return body ? JSON.parse(Buffer.from(body, 'base64').toString('utf8')) : null;
    });
}

/** The raw bodies of matching requests. */
export function sentBytes(host, method, pattern) {
  return host.log
    .filter((entry) => entry.command === 'api_fetch' && entry.args.request.method === method && pattern.test(entry.args.request.url))
    .map((entry) => ({ url: entry.args.request.url, bytes: Buffer.from(entry.args.request.body ?? '', 'base64') }));
}

/**
 * Values that differ from run to run (ids, times, the test's folder) replaced
 * by their kind, so payloads compare with fixtures. `known` maps texts to
 * their placeholders.
 */
export function stable(value, known = {}) {
  if (Array.isArray(value)) return value.map((item) => stable(item, known));
  if (value !== null && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, stable(item, known)]));
  if (typeof value !== 'string') return value;
  for (const [text, placeholder] of Object.entries(known)) {
    if (value === text) return placeholder;
    if (value.startsWith(`${text}/`)) return `${placeholder}${value.slice(text.length)}`;
  }
  if (/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(value)) return '<uuid>';
  if (/^local-/.test(value)) return '<local-thread>';
  if (/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/.test(value)) return '<time>';
  return value;
}
