import { lazy, Suspense, type ReactNode } from 'react';
import { Spinner } from '../../shell/ui';
import { useIdeConnectionStore } from '../connection/connectionStore';

// The panel and the emulator load the first time the Terminal tab is shown.
const TerminalPanel = lazy(() => import('./TerminalPanel'));

function StartingPlaceholder() {
  return (
    <div aria-busy="true" className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center text-[13px] text-muted-foreground">
      <Spinner />
      <p>Starting the terminal…</p>
      <p className="text-xs">A paused workspace can take a few seconds to wake up.</p>
    </div>
  );
}

/**
 * The Terminal tab's content: the workspace's status banner (given by the
 * caller, without lock information), then the terminals once the workspace
 * is ready.
 */
export function WorkspaceTerminalView({ banner }: { banner?: ReactNode }) {
  const status = useIdeConnectionStore((s) => s.state.status);
  const connection = useIdeConnectionStore((s) => s.connection);
  const info = useIdeConnectionStore((s) => s.info);

  let body: ReactNode = null;
  if (status === 'connecting') {
    body = <StartingPlaceholder />;
  } else if ((status === 'ready' || status === 'reconnecting') && connection && info) {
    body = info.capabilities.terminal ? (
      <Suspense fallback={<StartingPlaceholder />}>
        <TerminalPanel connection={connection} />
      </Suspense>
    ) : (
      <p className="p-6 text-center text-[13px] text-muted-foreground">This workspace has no terminals.</p>
    );
  }
  return (
    <div className="flex h-full min-h-0 flex-col">
      {banner}
      <div className="min-h-0 flex-1">{body}</div>
    </div>
  );
}
