import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONFIG_MISSING, readHostConfig, registrationUrl } from './config';
import { createDesktopHost } from './host';
import { interceptExternalLinks } from './links';
import { registeredLocalRuntimeHost as localRuntimeHost } from '../client';
import { createPlatform, startDesktopBridge } from './platform';
import { createLocalRuntimePort, PORT_CLOSED } from './runtimePort';
import { flush, installFakeIpc, type FakeIpc } from './testing/fakeIpc';

type Globals = { __VANTORELLE_CONFIG__?: unknown };
const globals = window as unknown as Globals;
const baseConfig = {
  environment: 'staging',
  apiBaseUrl: 'https://api.test/vantorelle-api/',
  serverUrl: 'https://api.test/',
  identityUrl: 'https://id.test/',
  settingsUrl: 'https://app.test/settings',
  dashboardUrl: 'https://app.test/dashboard',
  os: 'linux',
  localRuns: null,
};
let fake: FakeIpc;
const originalFetch = window.fetch;
const originalOpen = window.open;

beforeEach(() => {
  fake = installFakeIpc({ 'plugin:event|listen': () => 7 });
});
afterEach(() => {
  fake.uninstall();
  delete globals.__VANTORELLE_CONFIG__;
  window.fetch = originalFetch;
  window.open = originalOpen;
});

// First: the start cases below leave their own link interceptor on the window.
describe('external links', () => {
  let opened: string[];
  let remove: () => void;
  beforeEach(() => {
    opened = [];
    remove = interceptExternalLinks(window, (url) => opened.push(url));
  });
  afterEach(() => {
    remove();
    document.body.innerHTML = '';
  });

  function click(href: string, init: MouseEventInit = {}) {
    document.body.innerHTML = `<a href="${href}"><span>link</span></a>`;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    document.querySelector('span')!.dispatchEvent(event);
    return event;
  }

  it.each([
    ['the page origin', `${window.location.origin}/other`, {}],
    ['a mailto link', 'mailto:a@b.test', {}],
    ['ctrl held', 'https://elsewhere.test/', { ctrlKey: true }],
    ['the middle button', 'https://elsewhere.test/', { button: 1 }],
  ])('does not intercept %s', (_name, href, init) => {
    const event = click(href, init);
    expect(event.defaultPrevented).toBe(false);
    expect(opened).toEqual([]);
  });

  it('opens an https link to another origin in the system browser', () => {
    const event = click('https://elsewhere.test/docs');
    expect(event.defaultPrevented).toBe(true);
    expect(opened).toEqual(['https://elsewhere.test/docs']);
  });

  it('leaves a click another handler cancelled', () => {
    document.body.innerHTML = '<a href="https://elsewhere.test/">x</a>';
    const anchor = document.querySelector('a')!;
    anchor.addEventListener('click', (e) => e.preventDefault());
    anchor.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    expect(opened).toEqual([]);
  });

  it('replaces window.open for external addresses and restores it', () => {
    const previous = vi.fn(() => null);
    remove();
    window.open = previous;
    remove = interceptExternalLinks(window, (url) => opened.push(url));
    expect(window.open('https://elsewhere.test/x')).toBeNull();
    window.open('/local');
    expect(opened).toEqual(['https://elsewhere.test/x']);
    expect(previous).toHaveBeenCalledWith('/local', undefined, undefined);
    remove();
    expect(window.open).toBe(previous);
  });
});

describe('start', () => {
  it('refuses to start without the injected configuration', () => {
    expect(() => startDesktopBridge()).toThrow(CONFIG_MISSING);
  });

  it('without localRuns there is no runtime host and no localRuns', () => {
    globals.__VANTORELLE_CONFIG__ = baseConfig;
    const platform = startDesktopBridge();
    expect(platform.localRuns).toBeUndefined();
    expect(localRuntimeHost()).toBeNull();
    expect(window.fetch).not.toBe(originalFetch);
    expect(platform.config).toMatchObject({ webAppOrigin: 'https://app.test', isLocalBackend: false });
    expect(platform.cloudStream).toBe('sse');
  });

  it('with localRuns registers the runtime host and exposes the library', () => {
    globals.__VANTORELLE_CONFIG__ = { ...baseConfig, os: 'darwin', localRuns: { libraryDir: '/lib' } };
    const platform = startDesktopBridge();
    expect(platform.localRuns?.libraryDir).toBe('/lib');
    expect(localRuntimeHost()?.libraryDir).toBe('/lib');
    expect(document.documentElement.dataset.scrollbars).toBe('native');
    delete document.documentElement.dataset.scrollbars;
  });

  it('registration address follows the injected web origin', () => {
    const config = readHostConfig({ ...baseConfig, webOrigin: 'https://app.test' });
    expect(registrationUrl(config)).toBe('https://app.test/register');
  });
});

describe('platform', () => {
  const platform = () => createPlatform(createDesktopHost(readHostConfig(baseConfig)));

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', null],
    ['anything', null],
  ])('setWindowTheme(%s) sets %s', async (theme, value) => {
    platform().setWindowTheme(theme);
    expect(fake.calls('plugin:window|set_theme')).toEqual([{ value }]);
  });

  it('ignores a failing theme call', async () => {
    fake.handlers['plugin:window|set_theme'] = () => Promise.reject('nope');
    platform().setWindowTheme('dark');
    await flush();
  });

  it.each([
    ['signed-in', 'authenticated'],
    ['signed-out', 'unauthenticated'],
    ['signing-in', 'unauthenticated'],
  ])('auth state %s maps to %s', async (status, expected) => {
    fake.handlers.auth_state = () => ({ status });
    fake.handlers.auth_sign_in = () => ({ status });
    await expect(platform().auth.check()).resolves.toBe(expected);
    await expect(platform().auth.signIn()).resolves.toBe(expected);
  });

  it('auth.onChange maps event payloads', async () => {
    const seen: string[] = [];
    platform().auth.onChange((s) => seen.push(s));
    await flush();
    const [listen] = fake.calls('plugin:event|listen');
    expect(listen?.event).toBe('vantorelle://auth-changed');
    fake.emit(fake.channelId(listen?.handler), { event: 'vantorelle://auth-changed', id: 7, payload: { status: 'signed-in' } });
    expect(seen).toEqual(['authenticated']);
  });
});

describe('events', () => {
  const host = () => createDesktopHost(readHostConfig(baseConfig));

  it('menu commands other than the three are dropped', async () => {
    const seen: string[] = [];
    host().onMenuCommand((id) => seen.push(id));
    await flush();
    const channel = fake.channelId(fake.calls('plugin:event|listen')[0]?.handler);
    for (const payload of ['new-task', 'reload', 'open-folder', 'save', 42]) fake.emit(channel, { event: 'm', id: 7, payload });
    expect(seen).toEqual(['new-task', 'open-folder', 'save']);
  });

  it('unsubscribing before the registration completes drops payloads and unlistens once it does', async () => {
    let register!: (id: number) => void;
    fake.handlers['plugin:event|listen'] = () => new Promise((resolve) => (register = resolve));
    const seen: string[] = [];
    const unsubscribe = host().onOpenThread((id) => seen.push(id));
    await flush();
    const channel = fake.channelId(fake.calls('plugin:event|listen')[0]?.handler);
    unsubscribe();
    fake.emit(channel, { event: 'e', id: 7, payload: 'late' });
    expect(fake.calls('plugin:event|unlisten')).toEqual([]);
    register(7);
    await flush();
    expect(seen).toEqual([]);
    expect(fake.calls('plugin:event|unlisten')).toEqual([{ event: 'vantorelle://open-thread', eventId: 7 }]);
  });

  it('unsubscribing after registration unlistens at once; failures are ignored', async () => {
    fake.handlers['plugin:event|unlisten'] = () => Promise.reject('gone');
    const seen: string[] = [];
    const unsubscribe = host().updates.onAvailable((v) => seen.push(v));
    await flush();
    const channel = fake.channelId(fake.calls('plugin:event|listen')[0]?.handler);
    fake.emit(channel, { event: 'e', id: 7, payload: '1.2.3' });
    unsubscribe();
    unsubscribe();
    await flush();
    expect(seen).toEqual(['1.2.3']);
    expect(fake.calls('plugin:event|unlisten')).toHaveLength(1);
  });
});

describe('local runtime port', () => {
  it('opens at once, relays lines, chains sends in order and closes once', async () => {
    const order: string[] = [];
    let finishFirst!: () => void;
    fake.handlers.local_runtime_send = (args) => {
      const line = (args as { line: string }).line;
      order.push(`start ${line}`);
      if (line === 'a') return new Promise<void>((resolve) => (finishFirst = () => (order.push('end a'), resolve())));
      order.push(`end ${line}`);
      return null;
    };
    const port = createLocalRuntimePort();
    expect(port.id).toMatch(/^local-[0-9a-z]+-[0-9a-z]+$/);
    const [open] = fake.calls('local_runtime_open');
    expect(open?.id).toBe(port.id);
    const lines: string[] = [];
    port.onLine((line) => lines.push(line));
    fake.emit(fake.channelId(open?.onMessage), '{"t":"hello"}');
    expect(lines).toEqual(['{"t":"hello"}']);
    port.send('a');
    port.send('b');
    await flush();
    expect(order).toEqual(['start a']);
    finishFirst();
    await flush();
    expect(order).toEqual(['start a', 'end a', 'start b', 'end b']);
    port.close();
    port.close();
    await flush();
    expect(fake.calls('local_runtime_close')).toEqual([{ id: port.id }]);
  });

  it('reports send after close and a failed open, and the chain goes on after a failed send', async () => {
    fake.handlers.local_runtime_open = () => Promise.reject('spawn failed');
    fake.handlers.local_runtime_send = (args) => ((args as { line: string }).line === 'bad' ? Promise.reject('write failed') : null);
    const port = createLocalRuntimePort();
    const errors: string[] = [];
    port.onError((error) => errors.push(error.message));
    await flush();
    port.send('bad');
    port.send('good');
    await flush();
    expect(fake.calls('local_runtime_send').map((c) => c.line)).toEqual(['bad', 'good']);
    port.close();
    port.send('late');
    expect(errors).toEqual(['spawn failed', 'write failed', PORT_CLOSED]);
    expect(fake.calls('local_runtime_send')).toHaveLength(2);
  });
});
