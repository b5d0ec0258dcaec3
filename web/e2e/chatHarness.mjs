// What the chat page flows share: the dev service in this process (its model
// gateway open), the built page, the fake host with local runs relayed to the
// real runtime executable when it is built (localRunsHost.mjs), and helpers to read what the page
// sent.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDevService } from '../../tools/dev-service/src/app.mjs';
import { makeFolder, runtimeBuilt } from '../client/testing/runtimeBridge.mjs';
import { installFakeHost } from './fakeHost.mjs';
import { localRunsHost } from './localRunsHost.mjs';
import { deadline, flowEnvironment, openPage, until } from './env.mjs';

export { deadline, until } from './env.mjs';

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

/**
 * The frame of a file of chat flows: the service, the built page and Chromium for the whole file,
 * and the service reset before each flow. `open(options)` opens the chat (see `openChat`) as
 * `chat`; after each flow, that chat is checked (no policy violation, no page error) and closed.
 */
export function chatFlows() {
  const flows = Object.assign(flowEnvironment({ start: startService, stop: (service) => service.close() }), {
    chat: null,
    open: async (options) => (flows.chat = await openChat(flows.browser, flows.site, flows.service, options)),
  });
  beforeEach(async () => {
    await flows.service.call('POST', '/_test/reset');
  });
  afterEach(async () => {
    const { chat } = flows;
    flows.chat = null;
    if (!chat) return;
    try {
      assert.deepEqual(await chat.page.evaluate(() => window.__policyViolations), []);
      assert.deepEqual(chat.errors, []);
    } finally {
      await chat.close();
    }
  });
  return flows;
}

export const fixture = (name) => JSON.parse(readFileSync(join(here, 'fixtures', name), 'utf8'));

const LOCAL_LIBRARY = '/tmp/vantorelle-e2e-library';

/**
 * A page with the fake host. With `local`, the host has local runs: linked
 * folders kept here and runtime ports relayed to the real runtime; every line
 * the page sends is kept in `runtimeLines`, the ids of the answers it was handed in
 * `runtimeAnswers`.
 */
export async function openChat(browser, site, service, { local = null, viewport = { width: 1280, height: 860 }, path = 'agent/chat' } = {}) {
  const page = await openPage(browser, { viewport });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const holds = createHolds();
  // API requests not yet handed to the relay (the relay keeps those whose body still comes).
  const starting = new Set();
  let host = null;
  const overrides = {
    // Every API request can be held by the test before the host relays it.
    api_fetch: async (args) => {
      starting.add(args.id);
      try {
        await holds.pass('fetch', args.request);
        return await host.relayFetch(args);
      } finally {
        starting.delete(args.id);
      }
    },
  };
  const localHost = local
    ? localRunsHost(page, { gatewayUrl: service.origin, folders: local.folders, pick: local.pick, holdAnswer: (message) => holds.take('line', message) })
    : null;
  if (localHost) {
    await localHost.followReloads();
    Object.assign(overrides, localHost.commands);
  }
  host = await installFakeHost(page, service.info, overrides, local ? { localRuns: { libraryDir: LOCAL_LIBRARY } } : {});
  await page.goto(`${site.url}${path}`);
  return {
    page,
    host,
    errors,
    runtimeLines: localHost?.runtimeLines ?? [],
    runtimeAnswers: localHost?.runtimeAnswers ?? new Set(),
    /** Whether the API request `id` is still under way (its answer or its body still to come). */
    fetchPending: (id) => starting.has(id) || host.fetches.has(id),
    bridge: localHost?.bridge ?? null,
    /**
     * Holds the next API request (`{fetch: request => bool}`) or the answer to the next runtime
     * call (`{line: message => bool}`) that matches: `arrived` resolves when it comes, `release()`
     * lets it go on.
     */
    hold: (match) => holds.add(match),
    close: async () => {
      holds.releaseAll();
      await page.close();
      await localHost?.dispose();
    },
  };
}

/** Requests and answers a test holds, each until its release. */
function createHolds() {
  const waiting = [];
  const gates = new Set();
  const add = (match) => {
    const kind = match.fetch ? 'fetch' : 'line';
    let release;
    const released = new Promise((resolve) => (release = resolve));
    let arrive;
    const arrived = new Promise((resolve) => (arrive = resolve));
    const gate = { kind, test: match.fetch ?? match.line, released, arrive, release };
    waiting.push(gate);
    gates.add(gate);
    return { arrived, release };
  };
  const take = (kind, value) => {
    const at = waiting.findIndex((gate) => gate.kind === kind && gate.test(value));
    if (at < 0) return null;
    const [gate] = waiting.splice(at, 1);
    gate.arrive();
    return gate.released;
  };
  return {
    add,
    take,
    async pass(kind, value) {
      await take(kind, value);
    },
    releaseAll() {
      for (const gate of gates) gate.release();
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

// ---------------------------------------------------------------------------
// Long tasks

/** The three digits that name message n of a long task: Q001 asks, A001 answers. */
export const nth = (n) => String(n).padStart(3, '0');

/** Gateway scripts r001 … whose answers name their number ("Answer A001 here."). */
export function answerScripts(count) {
  return Object.fromEntries(Array.from({ length: count }, (_, i) => [`r${nth(i + 1)}`, [{ text: `Answer A${nth(i + 1)} here.` }]]));
}

/** The request of run n of a long task. */
export const request = (n, script = `r${nth(n)}`) => `SCRIPT:${script} Q${nth(n)}`;

const API = '/vantorelle-api/v1';

/** A cloud task of `runs` finished runs (a request and its answer each), played through the service's API. */
export async function seedCloudTask(service, runs, title = 'A long task') {
  const thread = await service.call('POST', `${API}/threads`, { repos: [{ url: 'https://github.com/acme/web.git' }], title });
  for (let n = 1; n <= runs; n += 1) {
    const { run } = await service.call('POST', `${API}/threads/${thread.id}/runs`, { text: request(n) });
    await until(async () => {
      const view = await service.call('GET', `${API}/threads/${thread.id}`);
      return view.latestRun?.id === run.id && view.status === 'idle';
    }, `run ${n} of the long task to end`);
  }
  return thread;
}

/**
 * A client of its own to the runtime of `bridge` in `cwd`, over the line protocol: `call(method,
 * ...args)` answers with the call's value. `close()` ends it.
 */
async function runtimeClient(bridge, cwd) {
  const port = bridge.openPort();
  const pending = new Map();
  let next = 1;
  port.onLine((line) => {
    const message = JSON.parse(line);
    const waiting = pending.get(message.id);
    if (!waiting || (message.t !== 'result' && message.t !== 'error')) return;
    pending.delete(message.id);
    if (message.t === 'result') waiting.resolve(message.value);
    else waiting.reject(new Error(`${message.error?.name}: ${message.error?.message}`));
  });
  // A runtime that goes quiet fails the call by name instead of hanging the flow.
  const ask = (message) =>
    deadline(
      new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        port.send(JSON.stringify({ ...message, id }));
      }),
      `the runtime's answer to ${message.t === 'call' ? message.method : message.t}`,
    );
  try {
    const { handle } = await ask({ t: 'open', init: { local: { cwd } } });
    return { call: (method, ...args) => ask({ t: 'call', handle, method, args }), close: () => port.close() };
  } catch (error) {
    port.close();
    throw error;
  }
}

/**
 * A local task of `runs` finished runs in `cwd`, played by a runtime of the page's bridge over
 * the line protocol (the page's own runtime reads the same store).
 */
export async function seedLocalTask(bridge, cwd, runs) {
  const client = await runtimeClient(bridge, cwd);
  try {
    const thread = await client.call('createThread', { workspace: { cwd } });
    for (let n = 1; n <= runs; n += 1) {
      const run = await client.call('startRun', thread.id, { input: request(n), options: { hitl: { tools: [] } } });
      const status = await until(async () => {
        const record = await client.call('getRun', thread.id, run.id);
        return ['completed', 'failed', 'cancelled'].includes(record.status) && record.status;
      }, `local run ${n} of the long task to end`);
      if (status !== 'completed') throw new Error(`local run ${n} of the long task ended ${status}`);
    }
    return thread;
  } finally {
    client.close();
  }
}

/**
 * Waits until the runtime has ended every run of the local thread: a Stop is answered once the
 * runtime has taken it, and the run ends (keeping what it streamed) a moment later.
 */
export async function localRunsEnded(bridge, cwd, threadId) {
  const client = await runtimeClient(bridge, cwd);
  try {
    await until(async () => (await client.call('getActiveRun', threadId)) === null, `the runs of ${threadId} to end in the runtime`);
  } finally {
    client.close();
  }
}
