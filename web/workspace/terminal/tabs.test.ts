import { describe, expect, it } from 'vitest';
import { addTab, closeTab, lowestFreeName, markExited, selectTab, tabsFromList, type TerminalTabs } from './tabs';
import type { TerminalInfo } from './types';

const info = (name: string, alive = true): TerminalInfo => ({ name, alive, attached: 0, cwd: '/w' });
const names = (state: TerminalTabs) => state.tabs.map((t) => t.name);
const activeName = (state: TerminalTabs) => state.tabs.find((t) => t.key === state.active)?.name ?? null;
const opened = (state: TerminalTabs) => state.tabs.filter((t) => t.opened).map((t) => t.name);

describe('lowestFreeName', () => {
  it.each([
    { names: [], expected: '1' },
    { names: ['1', '2'], expected: '3' },
    { names: ['1', '3'], expected: '2' },
    { names: ['2', '5'], expected: '1' },
    { names: ['01', 'dev', '1'], expected: '2' },
  ])('$names → $expected', ({ names: taken, expected }) => {
    expect(lowestFreeName(taken)).toBe(expected);
  });
});

describe('terminal tabs', () => {
  it.each([
    { name: 'running terminals 2 and 5', list: [info('2'), info('5')], tabs: ['2', '5'] },
    { name: 'ended terminals are left out', list: [info('1', false), info('3')], tabs: ['3'] },
    { name: 'no terminals: one new terminal 1', list: [], tabs: ['1'] },
    { name: 'only ended terminals: one new terminal 1', list: [info('1', false)], tabs: ['1'] },
    { name: 'a failed list: one terminal 1', list: null, tabs: ['1'] },
  ])('start from the list: $name', ({ list, tabs }) => {
    const state = tabsFromList(list);
    expect(names(state)).toEqual(tabs);
    expect(activeName(state)).toBe(tabs[0]);
    expect(opened(state)).toEqual([tabs[0]]);
  });

  it('keys are "t" and a page-wide counter', () => {
    const a = tabsFromList([info('2'), info('5')]);
    const b = addTab(a);
    const numbers = b.tabs.map((t) => Number(t.key.slice(1)));
    expect(b.tabs.every((t) => t.key.startsWith('t'))).toBe(true);
    expect(numbers[1]).toBe(numbers[0]! + 1);
    expect(numbers[2]).toBe(numbers[1]! + 1);
  });

  it('"New terminal" takes the lowest free name over every tab, ended ones included, and shows it', () => {
    let state = tabsFromList([info('2'), info('5')]);
    state = addTab(state);
    expect(names(state)).toEqual(['2', '5', '1']);
    expect(activeName(state)).toBe('1');
    state = markExited(state, state.tabs[0]!.key, true);
    state = addTab(state);
    expect(names(state)).toEqual(['2', '5', '1', '3']);
  });

  it('selecting a tab opens it; it stays opened', () => {
    let state = tabsFromList([info('2'), info('5')]);
    state = selectTab(state, state.tabs[1]!.key);
    expect(activeName(state)).toBe('5');
    state = selectTab(state, state.tabs[0]!.key);
    expect(opened(state)).toEqual(['2', '5']);
  });

  it.each([
    { name: 'the active middle tab of three activates the last', close: 1, active: 1, expectedActive: '3', tabs: ['1', '3'] },
    { name: 'the active last tab activates the new last', close: 2, active: 2, expectedActive: '2', tabs: ['1', '2'] },
    { name: 'an inactive tab keeps the active one', close: 0, active: 1, expectedActive: '2', tabs: ['2', '3'] },
  ])('closing: $name', ({ close, active, expectedActive, tabs }) => {
    let state = addTab(addTab(tabsFromList([])));
    state = selectTab(state, state.tabs[active]!.key);
    const { state: next, end } = closeTab(state, state.tabs[close]!.key);
    expect(names(next)).toEqual(tabs);
    expect(activeName(next)).toBe(expectedActive);
    expect(end).toBe(String(close + 1));
    expect(next.tabs.find((t) => t.key === next.active)?.opened).toBe(true);
  });

  it('closing the last tab leaves none active; closing an ended tab ends nothing', () => {
    let state = tabsFromList([]);
    state = markExited(state, state.tabs[0]!.key, true);
    const { state: next, end } = closeTab(state, state.tabs[0]!.key);
    expect(next).toEqual({ tabs: [], active: null });
    expect(end).toBeNull();
  });

  it('a status other than exited clears the mark again', () => {
    let state = tabsFromList([]);
    const key = state.tabs[0]!.key;
    state = markExited(state, key, true);
    expect(state.tabs[0]!.exited).toBe(true);
    expect(markExited(state, key, true)).toBe(state);
    state = markExited(state, key, false);
    expect(state.tabs[0]!.exited).toBe(false);
  });
});
