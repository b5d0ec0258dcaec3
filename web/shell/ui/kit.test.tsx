import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Button } from './button';
import { THEME_KEY, ThemeProvider, useTheme, type Theme } from './theme';
import { pluginContentsSummary, pluginInstalledMessage, runHistoryText } from './vocabulary';

afterEach(cleanup);

describe('Button', () => {
  it('marks itself, merges the caller\'s classes last and is a plain button by default', () => {
    render(<Button size="sm" className="h-10">Go</Button>);
    const button = screen.getByRole('button', { name: 'Go' });
    expect(button.dataset.slot).toBe('button');
    expect(button.getAttribute('type')).toBe('button');
    expect(button.className).toContain('h-10');
    expect(button.className).not.toContain('h-7');
  });

  it('renders its child with the button look when asChild is set', () => {
    render(
      <Button asChild variant="link">
        <a href="https://example.com/">Docs</a>
      </Button>,
    );
    const link = screen.getByRole('link', { name: 'Docs' });
    expect(link.dataset.slot).toBe('button');
    expect(link.hasAttribute('type')).toBe(false);
  });
});

function ThemeProbe() {
  const { theme, resolvedTheme, setTheme } = useTheme();
  return (
    <div>
      <span data-testid="theme">{`${theme}/${resolvedTheme}`}</span>
      {(['light', 'dark', 'system'] as Theme[]).map((t) => (
        <button key={t} type="button" onClick={() => setTheme(t)}>
          {t}
        </button>
      ))}
    </div>
  );
}

describe('ThemeProvider', () => {
  let prefersDark = false;
  const listeners = new Set<() => void>();
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = '';
    prefersDark = false;
    listeners.clear();
    vi.stubGlobal('matchMedia', (query: string) => ({
      get matches() {
        return query.includes('dark') ? prefersDark : false;
      },
      addEventListener: (_: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
    }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    { stored: null, shown: 'dark/dark' },
    { stored: 'light', shown: 'light/light' },
    { stored: 'sepia', shown: 'dark/dark' },
  ])('starts from the stored value $stored', ({ stored, shown }) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    render(<ThemeProvider><ThemeProbe /></ThemeProvider>);
    expect(screen.getByTestId('theme').textContent).toBe(shown);
    expect(document.documentElement.classList.contains(shown.split('/')[1]!)).toBe(true);
  });

  it('stores each choice, tells the window every change and follows the system for "system"', () => {
    const onWindowTheme = vi.fn();
    render(<ThemeProvider onWindowTheme={onWindowTheme}><ThemeProbe /></ThemeProvider>);
    expect(onWindowTheme).toHaveBeenLastCalledWith('dark');
    fireEvent.click(screen.getByText('system'));
    expect(localStorage.getItem(THEME_KEY)).toBe('system');
    expect(onWindowTheme).toHaveBeenLastCalledWith('system');
    expect(screen.getByTestId('theme').textContent).toBe('system/light');
    expect(document.documentElement.classList.contains('light')).toBe(true);
    prefersDark = true;
    act(() => listeners.forEach((listener) => listener()));
    expect(screen.getByTestId('theme').textContent).toBe('system/dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.classList.contains('light')).toBe(false);
    fireEvent.click(screen.getByText('light'));
    expect(onWindowTheme).toHaveBeenLastCalledWith('light');
  });

  it('useTheme outside the provider fails with its message', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<ThemeProbe />)).toThrow('useTheme must be used within ThemeProvider');
  });
});

describe('vocabularies', () => {
  it.each([
    { runs: [], text: 'No runs yet' },
    { runs: ['failed', 'succeeded', 'succeeded'], text: 'Last 3 runs: 2 done, 1 failed' },
    { runs: ['filtered'], text: "Last 1 runs: 1 didn't match" },
  ] as const)('run history of $runs', ({ runs, text }) => {
    expect(runHistoryText(runs)).toBe(text);
  });

  it('summarises plugin contents and install messages', () => {
    expect(pluginContentsSummary({ skills: 2, agents: 1, rules: 0, servers: 3 })).toBe('2 skills · 1 agent · 3 tool servers');
    expect(pluginContentsSummary({})).toBe('');
    expect(pluginInstalledMessage('Linear', 'team')).toBe('Linear installed for everyone in your team.');
  });
});
