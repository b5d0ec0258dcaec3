import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { afterEach, describe, expect, it } from 'vitest';
import { applyStoredTheme, THEME_KEY } from './theme';

// public/boot.js runs before the page's script and must put on the root element what the page's
// own theme code puts there, or the first frames show the other theme; and it picks the sign-in
// gate's first screen.
const bootScript = readFileSync(join(import.meta.dirname, '..', '..', 'public', 'boot.js'), 'utf8');

function storageWith(value: string | null, failing = false): Storage {
  return {
    getItem: () => {
      if (failing) throw new Error('storage is off');
      return value;
    },
  } as unknown as Storage;
}

function fakeWindow(storage: Storage, prefersDark: boolean, extra: Record<string, unknown> = {}) {
  return {
    localStorage: storage,
    matchMedia: (query: string) => ({ matches: query === '(prefers-color-scheme: dark)' ? prefersDark : false }),
    location: { pathname: '/agent/chat' },
    __VANTORELLE_CONFIG__: {},
    ...extra,
  };
}

function boot(storage: Storage, prefersDark: boolean): { classes: string; scheme: string } {
  const root = document.createElement('html');
  runInNewContext(bootScript, { window: fakeWindow(storage, prefersDark), document: { documentElement: root, addEventListener: () => {} } });
  return { classes: root.className, scheme: root.style.colorScheme };
}

/** Runs the script in this document with `window` given the host's sign-in status (or none). */
function bootFirstScreen(status: unknown, pathname = '/agent/chat') {
  const win = fakeWindow(storageWith(null), true, { location: { pathname }, ...(status === undefined ? {} : { __VANTORELLE_SIGN_IN__: status }) }) as Record<string, unknown>;
  const root = document.createElement('html');
  const listeners: Record<string, (event: unknown) => void> = {};
  const doc = {
    documentElement: root,
    head: document.head,
    createElement: (tag: string) => document.createElement(tag),
    addEventListener: (type: string, listener: (event: unknown) => void) => (listeners[type] = listener),
    querySelector: (selector: string) => document.querySelector(selector),
  };
  runInNewContext(bootScript, { window: win, document: doc });
  return { screen: root.getAttribute('data-first-screen'), win, listeners };
}

afterEach(() => {
  document.documentElement.className = '';
  document.documentElement.style.colorScheme = '';
  window.localStorage.clear();
});

describe('the boot script', () => {
  it.each([
    { stored: null, prefersDark: false, expected: 'dark' },
    { stored: 'light', prefersDark: true, expected: 'light' },
    { stored: 'dark', prefersDark: false, expected: 'dark' },
    { stored: 'system', prefersDark: true, expected: 'dark' },
    { stored: 'system', prefersDark: false, expected: 'light' },
    { stored: 'purple', prefersDark: false, expected: 'dark' },
  ])('stored $stored, system dark $prefersDark: $expected, as the page puts it', ({ stored, prefersDark, expected }) => {
    expect(boot(storageWith(stored), prefersDark)).toEqual({ classes: expected, scheme: expected });

    if (stored !== null) window.localStorage.setItem(THEME_KEY, stored);
    const matchMedia = window.matchMedia;
    window.matchMedia = ((query: string) => ({ matches: query === '(prefers-color-scheme: dark)' ? prefersDark : false })) as typeof window.matchMedia;
    try {
      applyStoredTheme();
    } finally {
      window.matchMedia = matchMedia;
    }
    expect(document.documentElement.classList.contains(expected)).toBe(true);
    expect(document.documentElement.style.colorScheme).toBe(expected);
  });

  it.each([
    { status: 'signed-out', screen: 'sign-in' },
    { status: 'error', screen: 'sign-in' },
    { status: 'signing-in', screen: 'sign-in' },
    { status: 'signed-in', screen: 'checking' },
    { status: undefined, screen: 'checking' },
    { status: 42, screen: 'checking' },
  ])('the host said $status: the first screen is $screen, as the gate draws it', ({ status, screen }) => {
    expect(bootFirstScreen(status).screen).toBe(screen);
  });

  it("a signed-in start asks for the chunks its task list is drawn with, a signed-out one for none", () => {
    document.head.innerHTML = '<meta name="vantorelle-signed-in-chunks" content="/assets/page-1.js /assets/layout-2.js https://elsewhere.test/x.js">';
    try {
      const preloads = () => Array.from(document.head.querySelectorAll('link[rel="modulepreload"]')).map((link) => link.getAttribute('href'));
      bootFirstScreen('signed-out');
      expect(preloads()).toEqual([]);
      bootFirstScreen('signed-in');
      expect(preloads()).toEqual(['/assets/page-1.js', '/assets/layout-2.js']);
      expect(document.head.querySelector('link[rel="modulepreload"]')?.hasAttribute('crossorigin')).toBe(true);
    } finally {
      document.head.innerHTML = '';
    }
  });

  it('the page a browser sign-in lands on, and a page outside the desktop host, draw no gate', () => {
    expect(bootFirstScreen('signed-out', '/agent/customize/connected').screen).toBeNull();
    const root = document.createElement('html');
    runInNewContext(bootScript, { window: fakeWindow(storageWith(null), true, { __VANTORELLE_CONFIG__: undefined }), document: { documentElement: root } });
    expect(root.getAttribute('data-first-screen')).toBeNull();
  });

  it("keeps a click on the first screen's sign-in button, and Enter while it shows, for the page", () => {
    document.body.innerHTML = '<div data-boot-screen="sign-in"><main><button type="button">Sign in</button></main></div><p>elsewhere</p>';
    try {
      const { win, listeners } = bootFirstScreen('signed-out');
      listeners.click?.({ target: document.querySelector('p') });
      expect(win.__vantorelleBootSignIn).toBeUndefined();
      listeners.click?.({ target: document.querySelector('button') });
      expect(win.__vantorelleBootSignIn).toBe(true);

      const typed = bootFirstScreen('signed-out');
      typed.listeners.keydown?.({ key: 'Enter', repeat: true });
      expect(typed.win.__vantorelleBootSignIn).toBeUndefined();
      typed.listeners.keydown?.({ key: 'Enter', repeat: false });
      expect(typed.win.__vantorelleBootSignIn).toBe(true);
    } finally {
      document.body.innerHTML = '';
    }
  });

  it('keeps the default when storage fails', () => {
    expect(boot(storageWith(null, true), false)).toEqual({ classes: 'dark', scheme: 'dark' });
  });
});
