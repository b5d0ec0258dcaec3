import { LockKeyhole } from 'lucide-react';
import type { ConnectionState, WorkspaceLock } from '../connection/types';
import { Spinner } from '../../shell/ui';
import { TextButton } from '../ui';
import { statusBanner } from './banners';

export interface WorkspaceStatusBannerProps {
  state: ConnectionState;
  lock: WorkspaceLock;
  onReconnect(): void;
  view?: 'files' | 'terminal';
}

export function WorkspaceStatusBanner({ state, lock, onReconnect, view = 'files' }: WorkspaceStatusBannerProps) {
  const banner = statusBanner(state, lock, view);
  if (!banner) return null;
  return (
    <div role="status" className="flex shrink-0 items-center gap-2 border-b border-border bg-amber-50 px-3 py-1.5 text-xs text-amber-900 dark:bg-amber-950/40 dark:text-amber-100">
      {banner.spinner && <Spinner />}
      {banner.lock && <LockKeyhole className="size-3.5 shrink-0" aria-hidden />}
      <span className="min-w-0 flex-1">{banner.text}</span>
      {banner.button && <TextButton onClick={onReconnect}>{banner.button}</TextButton>}
    </div>
  );
}
