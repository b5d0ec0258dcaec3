// What the chat page flows share: the dev service in this process (its model
// gateway open), the built page, the fake host with local runs relayed to the
// real runtime executable when it is built, and helpers to read what the page
// sent.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevService } from '../../tools/dev-service/src/app.mjs';
import { createRuntimeBridge, makeFolder, runtimeBuilt } from '../client/testing/runtimeBridge.mjs';
import { installFakeHost } from './fakeHost.mjs';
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
  const runtimeLines = [];
  let bridge = null;
  const overrides = {};
  if (local) {
    bridge = createRuntimeBridge({ gatewayUrl: service.origin });
    const folders = local.folders;
    const ports = new Map();
    let delivery = Promise.resolve();
    const counters = new Map();
    // A new document (a reload) numbers its channels from the start again and opens runtimes of
    // its own: the old document's ports are closed, and what they still had to deliver is dropped.
    let documentNumber = 0;
    await page.exposeFunction('__chatHarnessNewDocument', () => {
      documentNumber += 1;
      for (const port of ports.values()) port.close();
      ports.clear();
      counters.clear();
    });
    await page.addInitScript(() => {
      void window.__chatHarnessNewDocument();
    });
    const deliver = (channel, message) => {
      const index = counters.get(channel) ?? 0;
      counters.set(channel, index + 1);
      const forDocument = documentNumber;
      delivery = delivery
        .then(() => (forDocument === documentNumber ? page.evaluate(([c, m, i]) => window.__fakeHostDeliver(c, m, i), [channel, message, index]) : undefined))
        .catch(() => {});
    };
    Object.assign(overrides, {
      local_folders_list: () => folders,
      local_folder_pick: () => local.pick?.() ?? null,
      local_folder_set_approval: ({ path, mode }) => {
        const folder = folders.find((f) => f.path === path);
        if (!folder) throw 'That folder is not linked';
        folder.approvalMode = mode;
        return folder;
      },
      local_folder_reveal: () => null,
      local_runtime_open: ({ id, onMessage }) => {
        const channel = Number(String(onMessage).replace('__CHANNEL__:', ''));
        const port = bridge.openPort();
        const forDocument = documentNumber;
        port.onLine((line) => {
          if (forDocument === documentNumber) deliver(channel, line);
        });
        ports.set(id, port);
        return null;
      },
      local_runtime_send: ({ id, line }) => {
        runtimeLines.push(JSON.parse(line));
        const port = ports.get(id);
        if (!port) throw 'The local runtime port is closed';
        port.send(line);
        return null;
      },
      local_runtime_close: ({ id }) => {
        ports.get(id)?.close();
        ports.delete(id);
        return null;
      },
      notify_run: () => null,
    });
  }
  const host = await installFakeHost(page, service.info, overrides, local ? { localRuns: { libraryDir: LOCAL_LIBRARY } } : {});
  await page.goto(`${site.url}agent/chat`);
  return {
    page,
    host,
    errors,
    runtimeLines,
    close: async () => {
      await page.close();
      await bridge?.dispose();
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
