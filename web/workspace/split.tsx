import type { ReactNode } from 'react';
import { Group, Panel, Separator, useDefaultLayout } from 'react-resizable-panels';
import { localStore } from '../shell';

// A layout the storage refuses is kept for this page only.
const safeStorage = {
  getItem: (key: string): string | null => localStore.read(key),
  setItem: (key: string, value: string): void => void localStore.write(key, value),
};

export interface SplitPane {
  id: string;
  size: number;
  min: number;
  content: ReactNode;
}

/** Two panes side by side whose layout is kept in local storage under the group id. */
export function Split({ id, first, second, handleLabel }: { id: string; first: SplitPane; second: SplitPane; handleLabel: string }) {
  const { defaultLayout, onLayoutChanged } = useDefaultLayout({ id, storage: safeStorage, panelIds: [first.id, second.id] });
  return (
    <Group id={id} orientation="horizontal" className="h-full min-h-0" defaultLayout={defaultLayout} onLayoutChanged={onLayoutChanged}>
      <Panel id={first.id} defaultSize={`${String(first.size)}%`} minSize={`${String(first.min)}%`} className="h-full min-w-0">
        {first.content}
      </Panel>
      <Separator aria-label={handleLabel} className="w-px bg-black/10 outline-none hover:bg-orange-500 focus-visible:bg-orange-500 data-[separator=active]:bg-orange-500 dark:bg-white/10" />
      <Panel id={second.id} defaultSize={`${String(second.size)}%`} minSize={`${String(second.min)}%`} className="h-full min-w-0">
        {second.content}
      </Panel>
    </Group>
  );
}
