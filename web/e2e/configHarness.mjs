// What the configuration flows add to the fake host: host events delivered to
// the page's listeners, the OAuth return listener on 127.0.0.1, and a system
// browser stand-in that follows an opened address with plain GETs (as the
// dev service's fake authorisation pages expect) or, for a sign-in at the dev
// identity provider (which keeps the interaction in cookies), opens it in a
// Chromium page of its own until it has come back to 127.0.0.1.
import { createServer } from 'node:http';
import { PATIENCE_MS } from './env.mjs';

const channelOf = (value) => Number(String(value).replace('__CHANNEL__:', ''));

/** Opens `url` in a fresh Chromium context, as the user's browser: redirects and cookies, until a page of 127.0.0.1 loads. */
async function signInInChromium(page, url) {
  const context = await page.context().browser().newContext();
  try {
    const tab = await context.newPage();
    await tab.goto(url);
    await tab.waitForURL((address) => address.hostname === '127.0.0.1' && address.pathname === '/callback', { timeout: PATIENCE_MS });
  } finally {
    await context.close();
  }
}

export function configHost(page) {
  const listeners = [];
  const counters = new Map();
  const opened = [];
  const returnListeners = [];
  let nextEvent = 1;
  let browser = 'follow';

  async function emit(event, payload) {
    for (const listener of listeners.filter((l) => l.event === event && !l.closed)) {
      const index = counters.get(listener.channel) ?? 0;
      counters.set(listener.channel, index + 1);
      await page.evaluate(([c, m, i]) => window.__fakeHostDeliver(c, m, i), [listener.channel, { event, id: listener.id, payload }, index]).catch(() => {});
    }
  }

  const commands = {
    'plugin:event|listen': ({ event, handler }) => {
      const id = nextEvent++;
      listeners.push({ id, event, channel: channelOf(handler), closed: false });
      return id;
    },
    'plugin:event|unlisten': ({ eventId }) => {
      const listener = listeners.find((l) => l.id === eventId);
      if (listener) listener.closed = true;
      return null;
    },
    // One listener per call, answering the first /callback and handing its query to the page.
    oauth_return_listen: () => new Promise((resolve) => {
      const server = createServer((req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (req.method !== 'GET' || url.pathname !== '/callback') {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { 'content-type': 'text/html' }).end('<h1>Authorized</h1>');
        server.close();
        void emit('vantorelle://oauth-return', url.search.slice(1));
      });
      returnListeners.push(server);
      server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}/callback`));
    }),
    open_external: async ({ url }) => {
      opened.push(url);
      if (browser === 'follow') await fetch(url).then((res) => res.text()).catch(() => {});
      if (browser === 'chromium') await signInInChromium(page, url);
      return null;
    },
  };

  return {
    commands,
    opened,
    emit,
    /** "follow" (default), "chromium" or "ignore": what the browser stand-in does with opened addresses. */
    setBrowser(mode) {
      browser = mode;
    },
    listening: (event) => listeners.filter((l) => l.event === event && !l.closed).length,
    close() {
      for (const server of returnListeners) server.close();
    },
  };
}
