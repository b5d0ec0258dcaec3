import { useCallback, useEffect, useRef, useState } from 'react';
import { localStore } from '../storage';

export const SIDEBAR_WIDTH_KEY = 'merrowfeld-code-sidebar-width';
export const SIDEBAR_COLLAPSED_KEY = 'merrowfeld-code-sidebar-collapsed';
export const SIDEBAR_DEFAULT_WIDTH = 260;
export const SIDEBAR_MIN_WIDTH = 220;
export const SIDEBAR_MAX_WIDTH = 360;
export const SIDEBAR_RAIL_WIDTH = 52;

const read = (key: string): string | null => localStore.read(key);
// A refused write leaves the state to this page only.
const write = (key: string, value: string): void => void localStore.write(key, value);

/** Clamped to 220..360 and rounded to a whole pixel. */
export function clampSidebarWidth(width: number): number {
  return Math.round(Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, width)));
}

/** The stored width, or 260 when it is missing, not a number or not above 0. */
export function readSidebarWidth(): number {
  const text = read(SIDEBAR_WIDTH_KEY);
  const value = text === null || text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(value) && value > 0 ? clampSidebarWidth(value) : SIDEBAR_DEFAULT_WIDTH;
}

/** Collapsed only when the stored value is exactly "true". */
export function readSidebarCollapsed(): boolean {
  return read(SIDEBAR_COLLAPSED_KEY) === 'true';
}

export interface SidebarState {
  width: number;
  collapsed: boolean;
  /** Clamps and rounds; stores only when asked (a drag's end, a double-click, a key step). */
  resize(width: number, options?: { store?: boolean }): void;
  toggle(): void;
  setCollapsed(collapsed: boolean): void;
}

const CODE_SURFACES = '.monaco-editor, .xterm, [data-code-editor], [data-terminal]';

/** Whether Ctrl+B (⌘B on macOS) toggles the sidebar for this key press. */
export function isSidebarShortcut(event: KeyboardEvent, mac: boolean): boolean {
  if (event.key.toLowerCase() !== 'b' || event.shiftKey || event.altKey) return false;
  if (mac ? !event.metaKey || event.ctrlKey : !event.ctrlKey || event.metaKey) return false;
  const target = event.target instanceof Element ? event.target : null;
  return !target?.closest(CODE_SURFACES);
}

export const isMac = () => /Mac|iPhone|iPad/.test(navigator.platform);

export function useSidebarState(): SidebarState {
  const [width, setWidth] = useState(readSidebarWidth);
  const [collapsed, setCollapsedState] = useState(readSidebarCollapsed);

  const collapsedNow = useRef(collapsed);

  const setCollapsed = useCallback((next: boolean) => {
    collapsedNow.current = next;
    write(SIDEBAR_COLLAPSED_KEY, String(next));
    setCollapsedState(next);
  }, []);
  const toggle = useCallback(() => setCollapsed(!collapsedNow.current), [setCollapsed]);
  const resize = useCallback((next: number, options?: { store?: boolean }) => {
    const clamped = clampSidebarWidth(next);
    setWidth(clamped);
    if (options?.store) write(SIDEBAR_WIDTH_KEY, String(clamped));
  }, []);

  useEffect(() => {
    const mac = isMac();
    const onKey = (event: KeyboardEvent) => {
      if (!isSidebarShortcut(event, mac)) return;
      event.preventDefault();
      toggle();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [toggle]);

  return { width, collapsed, resize, toggle, setCollapsed };
}
