import type { TerminalInfo } from './types';

/** One tab of the terminal panel. */
export interface TerminalTab {
  /** "t" followed by a page-wide counter from 1. */
  key: string;
  /** The terminal's name. */
  name: string;
  /** Its screen has been created (and stays while the tab exists). */
  opened: boolean;
  /** Its screen reported that the shell ended. */
  exited: boolean;
}

export interface TerminalTabs {
  tabs: TerminalTab[];
  active: string | null;
}

let tabCounter = 0;
const nextKey = () => `t${String(++tabCounter)}`;

/** The smallest whole number from 1 up whose decimal text is not among `names` (the host's rule too). */
export function lowestFreeName(names: Iterable<string>): string {
  const taken = new Set(names);
  let n = 1;
  while (taken.has(String(n))) n += 1;
  return String(n);
}

const newTab = (name: string, opened: boolean): TerminalTab => ({ key: nextKey(), name, opened, exited: false });

/**
 * Tabs from the workspace's terminal list: the running ones in the listed
 * order, or one new terminal "1" when none runs or the list failed (null).
 * The first tab is opened and active.
 */
export function tabsFromList(list: readonly TerminalInfo[] | null): TerminalTabs {
  const alive = (list ?? []).filter((entry) => entry.alive).map((entry) => entry.name);
  const names = alive.length > 0 ? alive : [lowestFreeName([])];
  const tabs = names.map((name, index) => newTab(name, index === 0));
  return { tabs, active: tabs[0]?.key ?? null };
}

/** Adds a tab for a new terminal (named past every present tab, ended ones included) and shows it. */
export function addTab(state: TerminalTabs): TerminalTabs {
  const tab = newTab(lowestFreeName(state.tabs.map((t) => t.name)), true);
  return { tabs: [...state.tabs, tab], active: tab.key };
}

export function selectTab(state: TerminalTabs, key: string): TerminalTabs {
  if (!state.tabs.some((t) => t.key === key)) return state;
  return { tabs: state.tabs.map((t) => (t.key === key && !t.opened ? { ...t, opened: true } : t)), active: key };
}

/**
 * Removes a tab. When it was the active one, the last remaining tab becomes
 * active (and opened). `end` names the terminal to close, unless its shell
 * had already ended.
 */
export function closeTab(state: TerminalTabs, key: string): { state: TerminalTabs; end: string | null } {
  const closing = state.tabs.find((t) => t.key === key);
  if (!closing) return { state, end: null };
  let tabs = state.tabs.filter((t) => t.key !== key);
  let active = state.active;
  if (active === key) {
    const next = tabs.at(-1);
    active = next?.key ?? null;
    if (next && !next.opened) tabs = tabs.map((t) => (t.key === next.key ? { ...t, opened: true } : t));
  }
  return { state: { tabs, active }, end: closing.exited ? null : closing.name };
}

export function markExited(state: TerminalTabs, key: string, exited: boolean): TerminalTabs {
  const tab = state.tabs.find((t) => t.key === key);
  if (!tab || tab.exited === exited) return state;
  return { ...state, tabs: state.tabs.map((t) => (t.key === key ? { ...t, exited } : t)) };
}
