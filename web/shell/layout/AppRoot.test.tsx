import { act, cleanup, render } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MenuCommandId } from '../commands';
import { setPlatform, type Platform } from '../platform';
import { threadsStore } from '../api/threadsStore';
import { placeholderSlots, ShellSlotsProvider } from '../seams';
import { HostEventHandlers } from './SignedIn';

afterEach(() => {
  cleanup();
  setPlatform(null);
});

function Where() {
  const location = useLocation();
  return <span data-testid="where">{location.pathname + location.search}</span>;
}

function mount(pick: () => Promise<{ path: string } | null>) {
  let menu: (command: MenuCommandId) => void = () => {};
  let thread: (id: string) => void = () => {};
  const platform = {
    onMenuCommand: (callback: (command: MenuCommandId) => void) => ((menu = callback), () => {}),
    onOpenThread: (callback: (id: string) => void) => ((thread = callback), () => {}),
    localRuns: { folders: { pick: vi.fn(pick) } },
  } as unknown as Platform;
  setPlatform(platform);
  const slots = { ...placeholderSlots, editor: { save: vi.fn(), hasUnsaved: () => false }, composer: { chooseFolder: vi.fn() } };
  const view = render(
    <MemoryRouter initialEntries={['/agent/chat?threadId=th-1']}>
      <ShellSlotsProvider slots={slots}>
        <HostEventHandlers platform={platform} />
        <Where />
      </ShellSlotsProvider>
    </MemoryRouter>,
  );
  return { view, slots, menu: (c: MenuCommandId) => act(async () => menu(c)), thread: (id: string) => act(() => thread(id)) };
}

describe('host events', () => {
  it('"open-folder" makes the picked folder the composer\'s and opens a new task; a cancelled pick changes nothing', async () => {
    const picked = mount(async () => ({ path: '/home/me/proj' }));
    await picked.menu('open-folder');
    expect(picked.slots.composer.chooseFolder).toHaveBeenCalledWith('/home/me/proj');
    expect(picked.view.getByTestId('where').textContent).toBe('/agent/chat');
    cleanup();
    const cancelled = mount(async () => null);
    await cancelled.menu('open-folder');
    expect(cancelled.slots.composer.chooseFolder).not.toHaveBeenCalled();
    expect(cancelled.view.getByTestId('where').textContent).toBe('/agent/chat?threadId=th-1');
  });

  it('"save" goes to the editor; a thread link selects the task', async () => {
    const { slots, menu, thread, view } = mount(async () => null);
    await menu('save');
    expect(slots.editor.save).toHaveBeenCalledTimes(1);
    thread('th 2');
    expect(threadsStore().getState().selectedThreadId).toBe('th 2');
    expect(view.getByTestId('where').textContent).toBe('/agent/chat?threadId=th%202');
  });
});
