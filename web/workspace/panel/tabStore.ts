import { create } from 'zustand';
import type { TaskPanelTab } from '../../shell';

export type { TaskPanelTab };

export interface TaskPanelTabState {
  tab: TaskPanelTab;
  setTab(tab: TaskPanelTab): void;
}

/** The task panel's chosen tab; not persisted, so every start shows the changes. */
export const useTaskPanelTabStore = create<TaskPanelTabState>()((set) => ({
  tab: 'changes',
  setTab: (tab) => set({ tab }),
}));

export interface TabContext {
  /** The panel belongs to a task. */
  hasThread: boolean;
  /** The task's workspace can be shown (files and terminals). */
  workspaceAvailable: boolean;
}

/** The tabs the panel offers, in order. */
export function visibleTabs({ hasThread, workspaceAvailable }: TabContext): TaskPanelTab[] {
  const tabs: TaskPanelTab[] = [];
  if (hasThread) tabs.push('tasks');
  tabs.push('changes');
  if (workspaceAvailable) tabs.push('files', 'terminal');
  return tabs;
}

/** The tab shown: the stored one while it is offered, else the changes. */
export function shownTab(stored: TaskPanelTab, context: TabContext): TaskPanelTab {
  return visibleTabs(context).includes(stored) ? stored : 'changes';
}
