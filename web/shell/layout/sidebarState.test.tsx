import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isSidebarShortcut, readSidebarCollapsed, readSidebarWidth, SIDEBAR_COLLAPSED_KEY, SIDEBAR_WIDTH_KEY, useSidebarState } from './sidebarState';
import { isNavCurrent } from './TaskSidebar';
import { screenForPath } from './AppLayout';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('sidebar storage', () => {
  it.each([
    [null, 260],
    ['900', 360],
    ['abc', 260],
    ['0', 260],
    ['-40', 260],
    ['', 260],
    ['100', 220],
    ['301.6', 302],
  ])('a stored width of %j opens at %i', (stored, width) => {
    if (stored !== null) localStorage.setItem(SIDEBAR_WIDTH_KEY, stored);
    expect(readSidebarWidth()).toBe(width);
  });

  it.each([
    ['true', true],
    ['false', false],
    ['TRUE', false],
    ['1', false],
  ])('collapsed %j reads %s', (stored, collapsed) => {
    localStorage.setItem(SIDEBAR_COLLAPSED_KEY, stored);
    expect(readSidebarCollapsed()).toBe(collapsed);
  });

  it('storage that throws reads as no value and ignores writes', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readSidebarWidth()).toBe(260);
    const { result } = renderHook(() => useSidebarState());
    act(() => result.current.toggle());
    expect(result.current.collapsed).toBe(true);
  });

  it('resizing stores only when asked; toggling stores at once', () => {
    const { result } = renderHook(() => useSidebarState());
    act(() => result.current.resize(300.4));
    expect(result.current.width).toBe(300);
    expect(localStorage.getItem(SIDEBAR_WIDTH_KEY)).toBeNull();
    act(() => result.current.resize(1000, { store: true }));
    expect(localStorage.getItem(SIDEBAR_WIDTH_KEY)).toBe('360');
    act(() => result.current.toggle());
    expect(localStorage.getItem(SIDEBAR_COLLAPSED_KEY)).toBe('true');
    act(() => result.current.toggle());
    expect(localStorage.getItem(SIDEBAR_COLLAPSED_KEY)).toBe('false');
  });

  it('Ctrl+B toggles, but not in the code editor or the terminal', () => {
    const { result } = renderHook(() => useSidebarState());
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true })));
    expect(result.current.collapsed).toBe(true);
    const editor = document.createElement('div');
    editor.className = 'monaco-editor';
    const field = document.createElement('textarea');
    editor.append(field);
    document.body.append(editor);
    act(() => void field.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true })));
    expect(result.current.collapsed).toBe(true);
    editor.remove();
  });

  it.each([
    [{ key: 'b', ctrlKey: true }, false, true],
    [{ key: 'B', ctrlKey: true }, false, true],
    [{ key: 'b', ctrlKey: true, shiftKey: true }, false, false],
    [{ key: 'b', ctrlKey: true, altKey: true }, false, false],
    [{ key: 'b', metaKey: true }, false, false],
    [{ key: 'b', metaKey: true }, true, true],
    [{ key: 'b', ctrlKey: true }, true, false],
  ])('%j (mac %s) is the shortcut: %s', (init, mac, expected) => {
    expect(isSidebarShortcut(new KeyboardEvent('keydown', init), mac)).toBe(expected);
  });
});

describe('paths', () => {
  it.each([
    ['/agent/integrations', 'Integrations', true],
    ['/agent/integrations/github/installed', 'Integrations', false],
    ['/agent/environments/env-1/edit', 'Environments', true],
    ['/agent/environmentsx', 'Environments', false],
    ['/agent/customize/plugins/p', 'Customize', true],
  ])('%s marks %s: %s', (path, label, current) => {
    const entries = { Integrations: { path: '/agent/integrations', exact: true }, Environments: { path: '/agent/environments' }, Customize: { path: '/agent/customize' } };
    expect(isNavCurrent(entries[label as keyof typeof entries], path)).toBe(current);
  });

  it.each([
    ['/agent/chat', null],
    ['/agent/integrations/github/installed', 'integrations'],
    ['/agent/automations/a1/activity', 'automations'],
    ['/agent/customize/plugins/x', 'customize'],
    ['/agent/environments/new', 'environments'],
  ])('%s shows %s', (path, screen) => {
    expect(screenForPath(path)).toBe(screen);
  });
});
