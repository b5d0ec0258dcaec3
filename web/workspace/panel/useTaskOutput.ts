import { useCallback, useEffect, useRef, useState } from 'react';
import { latestLoad, useShellSlots } from '../../shell';
import type { BackgroundOutput } from './backgroundTasks';

/** An open running command's output is read again this often. */
export const OUTPUT_POLL_MS = 3_000;
const READ_FAILED = 'Could not read the output.';

export interface TaskOutputState {
  output: BackgroundOutput | null;
  error: string | null;
  loading: boolean;
  refresh(): void;
}

/**
 * A background command's output while its details are open: read at once,
 * every 3 seconds while it runs (not while the page is hidden), and once more
 * when it stops running. A newer read abandons an older one (its answer is
 * ignored), and so do closing the details and showing another task; a read
 * left behind still ends its "loading".
 */
export function useTaskOutput(threadId: string | null, taskId: string, open: boolean, running: boolean): TaskOutputState {
  const source = useShellSlots().backgroundTasks;
  const [output, setOutput] = useState<BackgroundOutput | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [reads] = useState(latestLoad);
  const underWay = useRef(0);

  // Only a read the user asked for marks itself loading; until the first
  // answer the panel shows its spinner anyway. The mark falls when the latest
  // read ends, or when the last one under way ends (one the view left behind).
  const read = useCallback((): boolean => {
    if (!threadId) return false;
    underWay.current += 1;
    void reads.run(() => source.readOutput(threadId, taskId), {
      apply: (value) => {
        setOutput(value);
        setError(null);
      },
      fail: (failure) => setError(failure instanceof Error && failure.message !== '' ? failure.message : READ_FAILED),
      settle: (latest) => {
        underWay.current -= 1;
        if (latest || underWay.current === 0) setLoading(false);
      },
    });
    return true;
  }, [reads, source, threadId, taskId]);

  const refresh = useCallback(() => {
    if (read()) setLoading(true);
  }, [read]);

  useEffect(() => {
    if (!open) return undefined;
    read();
    return () => reads.supersede();
  }, [open, read, reads]);

  useEffect(() => {
    if (!open || !running) return undefined;
    const timer = setInterval(() => {
      if (!document.hidden) read();
    }, OUTPUT_POLL_MS);
    return () => clearInterval(timer);
  }, [open, running, read]);

  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running && open) read();
    wasRunning.current = running;
  }, [running, open, read]);

  return { output, error, loading, refresh };
}
