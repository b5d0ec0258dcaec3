import { ArrowUpCircleIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { cn } from '../cn';
import { getPlatform, type Platform } from '../platform';

/** "Relaunch to update" once the host knows of a newer version; hidden otherwise. */
export function UpdateButton({ collapsed, updates = getPlatform().updates }: { collapsed: boolean; updates?: Platform['updates'] }) {
  const [version, setVersion] = useState<string | null>(null);
  const [updating, setUpdating] = useState(false);

  useEffect(() => {
    let live = true;
    updates.pending().then(
      (pending) => {
        if (live && typeof pending === 'string' && pending !== '') setVersion(pending);
      },
      () => {},
    );
    const unsubscribe = updates.onAvailable((announced) => {
      if (typeof announced === 'string' && announced !== '') setVersion(announced);
    });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [updates]);

  if (version === null) return null;
  const apply = () => {
    setUpdating(true);
    updates.apply().catch(() => setUpdating(false));
  };
  return (
    <button
      type="button"
      title={`Restart to update to ${version}`}
      aria-label={updating ? 'Updating' : 'Relaunch to update'}
      disabled={updating}
      onClick={apply}
      className={cn(
        'flex items-center justify-center gap-2 rounded-md bg-brand/10 text-[13px] font-medium text-[#c2410c] outline-none transition-colors hover:bg-brand/15 focus-visible:ring-2 focus-visible:ring-brand/40 disabled:opacity-60 dark:text-[#ff8a57]',
        collapsed ? 'size-9' : 'h-8 w-full px-3',
      )}
    >
      {collapsed ? (
        <span aria-hidden>{updating ? '…' : '↻'}</span>
      ) : (
        <>
          {updating ? 'Updating…' : 'Relaunch to update'}
          {!updating && <ArrowUpCircleIcon aria-hidden className="size-4" />}
        </>
      )}
    </button>
  );
}
