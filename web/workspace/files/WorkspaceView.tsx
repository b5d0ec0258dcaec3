import type { ReactNode } from 'react';
import { ideConnectionStore, useIdeConnectionStore } from '../connection/connectionStore';
import type { WorkspaceConnection, WorkspaceInfo } from '../connection/types';
import { WorkspaceFilesPanel } from './WorkspaceFilesPanel';
import { WorkspaceStatusBanner } from './WorkspaceStatusBanner';

export interface WorkspaceViewProps {
  view: 'files' | 'terminal';
  /** The Terminal tab's content, given the connection and its info (the terminal panel). */
  terminal?: (props: { connection: WorkspaceConnection; info: WorkspaceInfo }) => ReactNode;
}

function Placeholder() {
  return (
    <div className="space-y-2 p-3" aria-hidden>
      {Array.from({ length: 7 }, (_, i) => (
        <div key={i} className="h-4 animate-pulse rounded bg-accent" style={{ width: `${String(40 + ((i * 23) % 50))}%` }} />
      ))}
    </div>
  );
}

/** The Files or Terminal tab of a task's workspace, under the connection banner. */
export function WorkspaceView({ view, terminal }: WorkspaceViewProps) {
  const state = useIdeConnectionStore((s) => s.state);
  const lock = useIdeConnectionStore((s) => s.lock);
  const connection = useIdeConnectionStore((s) => s.connection);
  const info = useIdeConnectionStore((s) => s.info);
  const live = (state.status === 'ready' || state.status === 'reconnecting') && connection !== null && info !== null;
  return (
    <div className="flex h-full min-h-0 flex-col bg-background text-foreground">
      <WorkspaceStatusBanner state={state} lock={lock} view={view} onReconnect={() => void ideConnectionStore().getState().reconnect()} />
      <div className="min-h-0 flex-1">
        {state.status === 'connecting' && view === 'files' && <Placeholder />}
        {live && view === 'files' && <WorkspaceFilesPanel connection={connection} info={info} />}
        {live && view === 'terminal' && terminal?.({ connection, info })}
      </div>
    </div>
  );
}
