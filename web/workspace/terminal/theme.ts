import type { ITheme } from '@xterm/xterm';

export type ResolvedTheme = 'light' | 'dark';

/** The emulator's colours; what the dark theme leaves out keeps the emulator's defaults. */
export const terminalThemes: Record<ResolvedTheme, ITheme> = {
  dark: {
    background: '#0c121b',
    foreground: '#eff2f5',
    cursor: '#ff6728',
    cursorAccent: '#0c121b',
    selectionBackground: '#ff672840',
  },
  light: {
    background: '#ffffff',
    foreground: '#0c121b',
    cursor: '#e33800',
    cursorAccent: '#ffffff',
    selectionBackground: '#e3380030',
    white: '#6b7280',
    brightWhite: '#374151',
    yellow: '#a16207',
    brightYellow: '#ca8a04',
  },
};

export const DEFAULT_MONO_FONT = "'Geist Mono Variable', ui-monospace, 'SF Mono', Menlo, Consolas, 'Liberation Mono', monospace";

/** The application's monospace font (its --app-font-mono), else the default stack. */
export function appMonoFont(root: HTMLElement = document.documentElement): string {
  const value = getComputedStyle(root).getPropertyValue('--app-font-mono').trim();
  return value === '' ? DEFAULT_MONO_FONT : value;
}
