import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { composeSlots, LOCAL_FOLDER_KEY, placeholderSlots, taskPanelStore, useBackgroundTaskList, WORKSPACE_MODE_KEY, type BackgroundTask, type BackgroundTaskSource, type ShellSlots } from './seams';

afterEach(() => {
  cleanup();
  taskPanelStore.setState({ open: false, maximized: false, tabRequest: null });
});

describe('seams', () => {
  it('placeholders say what they stand for', () => {
    const { Integrations } = { Integrations: placeholderSlots.screens.integrations };
    render(<Integrations />);
    const region = screen.getByRole('region', { name: 'Integrations' });
    expect(region.textContent).toContain('Placeholder');
    expect(region.textContent).toContain('not part of this build yet');
  });

  it('the composition does not compile with a slot or screen left on its placeholder', () => {
    const Screen = () => null;
    const filled: ShellSlots = {
      ChatScreen: Screen,
      TaskPanel: Screen,
      screens: { integrations: Screen, environments: Screen, automations: Screen, customize: Screen, localMcp: Screen },
      editor: { save() {}, hasUnsaved: () => true },
      backgroundTasks: { ...placeholderSlots.backgroundTasks },
      composer: { chooseFolder() {} },
      session: { onSignOut() {} },
    };
    expect(composeSlots(filled)).toBe(filled);
    // @ts-expect-error the editor is left on its placeholder
    composeSlots({ ...filled, editor: placeholderSlots.editor });
    // @ts-expect-error every slot is left on its placeholder
    composeSlots(placeholderSlots);
    // @ts-expect-error a configuration screen is left on its placeholder
    composeSlots({ ...filled, screens: { ...filled.screens, customize: placeholderSlots.screens.customize } });
  });

  it('the task panel store: tab requests count up, closing leaves the maximised state', () => {
    const store = taskPanelStore.getState();
    store.openPanel('tasks');
    store.toggleMaximized();
    store.openPanel('tasks');
    expect(taskPanelStore.getState()).toMatchObject({ open: true, maximized: true, tabRequest: { tab: 'tasks', seq: 2 } });
    taskPanelStore.getState().closePanel();
    expect(taskPanelStore.getState()).toMatchObject({ open: false, maximized: false });
  });

  it('the default composer seam stores the folder with the mode "local"', () => {
    placeholderSlots.composer.chooseFolder('/home/me/proj');
    expect(localStorage.getItem(LOCAL_FOLDER_KEY)).toBe('/home/me/proj');
    expect(localStorage.getItem(WORKSPACE_MODE_KEY)).toBe('local');
  });

  it('useBackgroundTaskList follows its source', () => {
    const listeners = new Set<() => void>();
    let tasks: readonly BackgroundTask[] = [];
    const source: BackgroundTaskSource = {
      ...placeholderSlots.backgroundTasks,
      tasksOf: () => tasks,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    };
    function List() {
      return <span data-testid="n">{useBackgroundTaskList(source, 'th-1').length}</span>;
    }
    render(<List />);
    expect(screen.getByTestId('n').textContent).toBe('0');
    tasks = [{ kind: 'command', taskId: 'b1', title: 'npm test', status: 'running', detail: null, startedAt: '2024-01-01T00:00:00Z', endedAt: null }];
    act(() => listeners.forEach((listener) => listener()));
    expect(screen.getByTestId('n').textContent).toBe('1');
  });
});
