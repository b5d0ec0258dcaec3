import { PlusIcon, SquareTerminalIcon, XIcon } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { Button, cn } from '../../shell/ui';
import { addTab, closeTab, markExited, selectTab, tabsFromList, type TerminalTabs } from './tabs';
import { TerminalScreen } from './TerminalScreen';
import type { TerminalStatus, WorkspaceConnection } from './types';

type PanelConnection = Pick<WorkspaceConnection, 'terminals' | 'openTerminal' | 'closeTerminal'>;

interface PanelState extends TerminalTabs {
  /** The connection these tabs were listed from; their screens attach through it. */
  connection: PanelConnection;
}

const ignore = () => {};

/** The workspace's terminals as tabs, each with its emulator screen. */
export function TerminalPanel({ connection }: { connection: PanelConnection }) {
  const [state, setState] = useState<PanelState | null>(null);

  useEffect(() => {
    let live = true;
    connection.terminals().then(
      (list) => {
        if (live) setState({ connection, ...tabsFromList(list) });
      },
      () => {
        if (live) setState({ connection, ...tabsFromList(null) });
      },
    );
    return () => {
      live = false;
    };
  }, [connection]);

  const update = useCallback((change: (tabs: TerminalTabs) => TerminalTabs) => {
    setState((current) => (current ? { ...current, ...change(current) } : current));
  }, []);

  // The active tab is scrolled into sight when the strip is wider than the panel.
  const active = state?.active ?? null;
  useEffect(() => {
    if (active !== null) document.getElementById(`terminal-tab-${active}`)?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [active]);

  const onStatus = useCallback(
    (key: string, status: TerminalStatus) => update((tabs) => markExited(tabs, key, status === 'exited')),
    [update],
  );

  if (!state) return null;
  const newTerminal = () => update(addTab);
  const close = (key: string) => {
    const { end } = closeTab(state, key);
    update((tabs) => closeTab(tabs, key).state);
    if (end !== null) state.connection.closeTerminal(end).catch(ignore);
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-2">
        <div
          role="tablist"
          aria-label="Terminals"
          className="flex min-w-0 items-center gap-1 overflow-x-auto [scrollbar-width:none]"
        >
          {state.tabs.map((tab) => {
            const active = tab.key === state.active;
            return (
              <div
                key={tab.key}
                className={cn(
                  'group flex h-7 shrink-0 items-center rounded-md text-xs',
                  active ? 'bg-accent text-accent-foreground' : 'text-muted-foreground hover:bg-accent/60',
                )}
              >
                <button
                  type="button"
                  role="tab"
                  id={`terminal-tab-${tab.key}`}
                  aria-selected={active}
                  aria-controls={`terminal-panel-${tab.key}`}
                  onClick={() => update((tabs) => selectTab(tabs, tab.key))}
                  className="flex h-full items-center gap-1.5 pr-1 pl-2 outline-none focus-visible:ring-2 focus-visible:ring-ring/60"
                >
                  <SquareTerminalIcon aria-hidden className="size-3.5" />
                  <span>{`Terminal ${tab.name}`}</span>
                  {tab.exited && <span className="text-muted-foreground">(ended)</span>}
                </button>
                <button
                  type="button"
                  aria-label={`Close Terminal ${tab.name}`}
                  title="End this terminal"
                  onClick={() => close(tab.key)}
                  className="mr-1 flex size-5 items-center justify-center rounded opacity-70 hover:bg-background/60 hover:opacity-100"
                >
                  <XIcon aria-hidden className="size-3" />
                </button>
              </div>
            );
          })}
        </div>
        <Button size="icon-xs" variant="ghost" className="shrink-0" aria-label="New terminal" title="New terminal" onClick={newTerminal}>
          <PlusIcon aria-hidden />
        </Button>
      </div>
      {state.tabs.length === 0 && (
        <div className="flex flex-1 items-center justify-center">
          <Button variant="outline" size="sm" onClick={newTerminal}>
            <PlusIcon aria-hidden />
            New terminal
          </Button>
        </div>
      )}
      {state.tabs.map((tab) => (
        <div
          key={tab.key}
          role="tabpanel"
          id={`terminal-panel-${tab.key}`}
          aria-labelledby={`terminal-tab-${tab.key}`}
          hidden={tab.key !== state.active}
          className="min-h-0 flex-1"
        >
          {tab.opened && (
            <TerminalScreen
              connection={state.connection}
              name={tab.name}
              visible={tab.key === state.active}
              onStatus={(status) => onStatus(tab.key, status)}
            />
          )}
        </div>
      ))}
    </div>
  );
}

export default TerminalPanel;
