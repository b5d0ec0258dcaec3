import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { pageStorage } from '../storage';

export type Theme = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_KEY = 'merrowfeld-code-theme';
export const DEFAULT_THEME: Theme = 'dark';
const DARK_QUERY = '(prefers-color-scheme: dark)';
const NO_TRANSITIONS = 'vt-no-transitions';

export function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark' || value === 'system';
}

/** The stored theme; a missing, unreadable or unknown value gives the default. */
export function readStoredTheme(storage: Storage | null = safeStorage(), fallback: Theme = DEFAULT_THEME): Theme {
  try {
    const value = storage?.getItem(THEME_KEY);
    return isTheme(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

/** A refused write leaves the choice to this page only. */
function storeTheme(theme: Theme, storage: Storage | null = safeStorage()): void {
  pageStorage(() => storage).write(THEME_KEY, theme);
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function systemPrefersDark(win: Window = window): boolean {
  return typeof win.matchMedia === 'function' ? win.matchMedia(DARK_QUERY).matches : true;
}

export function resolveTheme(theme: Theme, prefersDark: boolean): ResolvedTheme {
  if (theme === 'system') return prefersDark ? 'dark' : 'light';
  return theme;
}

/**
 * Puts the resolved theme on the root element as a class, with transitions
 * held off for the switch so nothing fades between the two palettes.
 */
export function applyThemeClass(resolved: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  if (root.classList.contains(resolved) && root.style.colorScheme === resolved) return;
  root.classList.add(NO_TRANSITIONS);
  root.classList.remove(resolved === 'dark' ? 'light' : 'dark');
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
  // Reading a layout value applies the styles before transitions come back.
  void root.offsetHeight;
  const restore = () => root.classList.remove(NO_TRANSITIONS);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(restore);
  else restore();
}

/** Applies the stored theme before the first render, so the page never flashes the other palette. */
export function applyStoredTheme(): Theme {
  const theme = readStoredTheme();
  applyThemeClass(resolveTheme(theme, systemPrefersDark()));
  return theme;
}

interface ThemeContextValue {
  theme: Theme;
  resolvedTheme: ResolvedTheme;
  setTheme(theme: Theme): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export interface ThemeProviderProps {
  children: ReactNode;
  defaultTheme?: Theme;
  /**
   * Told the theme on every change ("system" as it is), so the window frame
   * follows the page; the app root passes the platform's `setWindowTheme`.
   */
  onWindowTheme?: (theme: Theme) => void;
}

/** Holds the page's colour theme, stored under its key; "system" follows the system's scheme. */
export function ThemeProvider({ children, defaultTheme = DEFAULT_THEME, onWindowTheme }: ThemeProviderProps) {
  const [theme, setThemeState] = useState<Theme>(() => readStoredTheme(safeStorage(), defaultTheme));
  const [prefersDark, setPrefersDark] = useState(() => systemPrefersDark());

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return undefined;
    const query = window.matchMedia(DARK_QUERY);
    const update = () => setPrefersDark(query.matches);
    update();
    query.addEventListener('change', update);
    return () => query.removeEventListener('change', update);
  }, []);

  const resolvedTheme = resolveTheme(theme, prefersDark);
  useEffect(() => applyThemeClass(resolvedTheme), [resolvedTheme]);

  const setTheme = useCallback((next: Theme) => {
    storeTheme(next);
    setThemeState(next);
  }, []);

  const value = useMemo(() => ({ theme, resolvedTheme, setTheme }), [theme, resolvedTheme, setTheme]);
  return (
    <ThemeContext.Provider value={value}>
      {onWindowTheme && <WindowThemeSync theme={theme} onWindowTheme={onWindowTheme} />}
      {children}
    </ThemeContext.Provider>
  );
}

function WindowThemeSync({ theme, onWindowTheme }: { theme: Theme; onWindowTheme: (theme: Theme) => void }) {
  useEffect(() => onWindowTheme(theme), [theme, onWindowTheme]);
  return null;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within ThemeProvider');
  return value;
}
