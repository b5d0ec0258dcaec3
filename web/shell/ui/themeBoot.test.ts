import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { afterEach, describe, expect, it } from 'vitest';
import { applyStoredTheme, THEME_KEY } from './theme';

// public/theme-boot.js runs before the page's script and must put on the root element what the
// page's own theme code puts there, or the first frames show the other theme.
const bootScript = readFileSync(join(import.meta.dirname, '..', '..', 'public', 'theme-boot.js'), 'utf8');

function storageWith(value: string | null, failing = false): Storage {
  return {
    getItem: () => {
      if (failing) throw new Error('storage is off');
      return value;
    },
  } as unknown as Storage;
}

function fakeWindow(storage: Storage, prefersDark: boolean) {
  return { localStorage: storage, matchMedia: (query: string) => ({ matches: query === '(prefers-color-scheme: dark)' ? prefersDark : false }) };
}

function boot(storage: Storage, prefersDark: boolean): { classes: string; scheme: string } {
  const root = document.createElement('html');
  runInNewContext(bootScript, { window: fakeWindow(storage, prefersDark), document: { documentElement: root } });
  return { classes: root.className, scheme: root.style.colorScheme };
}

afterEach(() => {
  document.documentElement.className = '';
  document.documentElement.style.colorScheme = '';
  window.localStorage.clear();
});

describe('the theme boot script', () => {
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

  it('keeps the default when storage fails', () => {
    expect(boot(storageWith(null, true), false)).toEqual({ classes: 'dark', scheme: 'dark' });
  });
});
