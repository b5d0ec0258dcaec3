// A stand-in for the desktop host in page flows: the transport object the host
// injects, with commands answered here in Node. api_fetch is relayed to the
// dev service the way the host's fetch proxy does it (head as the answer, body
// chunks as byte messages, then one closing message); sentry_envelope forwards
// the envelope to the dev service's crash-report endpoint.

const DOCUMENT_START = 'fake-host:document-start';

/** Runs in the page before any of its scripts. */
function pageSide({ config, documentStart }) {
  void window.__fakeHostInvoke(documentStart, null, null);
  const callbacks = new Map();
  let nextChannel = 1;
  const toWire = (args) => {
    if (args instanceof Uint8Array) return { __bytes: Array.from(args) };
    if (args instanceof ArrayBuffer) return { __bytes: Array.from(new Uint8Array(args)) };
    return args === undefined ? undefined : JSON.parse(JSON.stringify(args));
  };
  const fromWire = (value) =>
    value && typeof value === 'object' && Array.isArray(value.__bytes) ? Uint8Array.from(value.__bytes) : value;
  const ipc = Object.freeze({
    async invoke(command, args, options) {
      const answer = await window.__fakeHostInvoke(command, toWire(args), options ?? null);
      if (!answer.ok) throw fromWire(answer.error);
      return fromWire(answer.value);
    },
    registerChannel(callback) {
      const id = nextChannel++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterChannel(id) {
      callbacks.delete(id);
    },
  });
  Object.defineProperty(window, '__VANTORELLE_IPC__', { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, '__VANTORELLE_CONFIG__', { value: Object.freeze(config), writable: false });
  window.__fakeHostDeliver = (id, message, index) => {
    callbacks.get(id)?.(fromWire(message), index);
  };
  window.__policyViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}:${event.columnNumber}`);
  });
}

const channelOf = (value) => Number(String(value).replace('__CHANNEL__:', ''));

/**
 * Installs the fake host on `page`. `service` is the dev service's ready info.
 * Returns the log of commands and the envelopes seen, and the relay of api_fetch.
 */
export async function installFakeHost(page, service, overrides = {}, configOverrides = {}) {
  const log = [];
  const envelopes = [];
  const fetches = new Map();
  const counters = new Map();
  const listeners = new Map();
  let nextEvent = 1;

  // Deliveries to one channel are serialised so their order holds.
  let delivery = Promise.resolve();
  const deliver = (id, message) => {
    const index = counters.get(id) ?? 0;
    counters.set(id, index + 1);
    const wire = message instanceof Uint8Array ? { __bytes: Array.from(message) } : message;
    delivery = delivery
      .then(() => page.evaluate(([c, m, i]) => window.__fakeHostDeliver(c, m, i), [id, wire, index]))
      .catch(() => {});
    return delivery;
  };

  async function relayFetch({ id, request, onBody }) {
    const controller = new AbortController();
    fetches.set(id, controller);
    const channel = channelOf(onBody);
    let response;
    try {
      response = await fetch(request.url, {
        method: request.method,
        headers: request.headers,
        body: request.body ? Buffer.from(request.body, 'base64') : undefined,
        redirect: 'manual',
        signal: controller.signal,
      });
    } catch (error) {
      fetches.delete(id);
      throw controller.signal.aborted ? 'aborted' : `network: ${error.message}`;
    }
    const head = {
      status: response.status,
      statusText: response.statusText,
      headers: [...response.headers].filter(([name]) => name !== 'set-cookie'),
      url: response.url || request.url,
    };
    void (async () => {
      try {
        if (response.body) {
          for await (const chunk of response.body) await deliver(channel, new Uint8Array(chunk));
        }
        if (!controller.signal.aborted) await deliver(channel, { type: 'end' });
      } catch (error) {
        if (!controller.signal.aborted) await deliver(channel, { type: 'error', message: error.message });
      } finally {
        fetches.delete(id);
      }
    })();
    return head;
  }

  async function forwardEnvelope({ body }) {
    const bytes = Buffer.from(body, 'base64');
    envelopes.push(body);
    const header = JSON.parse(bytes.toString('utf8').split('\n')[0]);
    const dsn = new URL(header.dsn);
    const project = dsn.pathname.replace(/^\/+/, '');
    const target = `${service.serverUrl}api/${project}/envelope/?sentry_key=${encodeURIComponent(dsn.username)}`;
    try {
      const answer = await fetch(target, { method: 'POST', headers: { 'content-type': 'application/x-sentry-envelope' }, body: bytes });
      return answer.status;
    } catch {
      return 202;
    }
  }

  const commands = {
    auth_state: () => ({ status: 'signed-in' }),
    update_pending: () => null,
    'plugin:event|listen': ({ event, handler }) => {
      const id = nextEvent++;
      listeners.set(id, { event, channel: channelOf(handler) });
      return id;
    },
    'plugin:event|unlisten': ({ eventId }) => {
      listeners.delete(eventId);
      return null;
    },
    'plugin:window|set_theme': () => null,
    api_fetch: relayFetch,
    api_abort: ({ id }) => {
      fetches.get(id)?.abort();
      fetches.delete(id);
      return null;
    },
    sentry_envelope: forwardEnvelope,
    ...overrides,
  };

  await page.exposeFunction('__fakeHostInvoke', async (command, args) => {
    if (command === DOCUMENT_START) {
      // A new document numbers its channels and their messages from the start again.
      counters.clear();
      listeners.clear();
      return { ok: true, value: null };
    }
    log.push({ command, args });
    const handler = commands[command];
    if (!handler) return { ok: false, error: `Command ${command} not found` };
    try {
      return { ok: true, value: (await handler(args ?? {})) ?? null };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
  });

  const config = {
    environment: 'e2e',
    apiBaseUrl: service.apiBaseUrl,
    serverUrl: service.serverUrl,
    identityUrl: service.identityUrl,
    settingsUrl: 'https://app.vantorelle.example/settings',
    dashboardUrl: 'https://app.vantorelle.example/dashboard',
    os: 'linux',
    arch: 'x64',
    appVersion: '0.0.0-e2e',
    localRuns: null,
    ...configOverrides,
  };
  await page.addInitScript(pageSide, { config, documentStart: DOCUMENT_START });
  /** Sends a host event to every listener of the page, as the host's event system does. */
  async function emit(event, payload) {
    for (const [id, listener] of listeners) {
      if (listener.event === event) await deliver(listener.channel, { event, id, payload });
    }
  }

  // `relayFetch` lets an override of api_fetch hold a request and then relay it as the host does.
  return { log, envelopes, fetches, config, emit, listeners, relayFetch };
}
