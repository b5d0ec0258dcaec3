import { cn } from '../../shell';
import { MINUS } from '../ui';
import { statusLabel } from './types';

const tones: Record<string, string> = {
  A: 'text-green-700 dark:text-green-400',
  D: 'text-red-700 dark:text-red-400',
  R: 'text-violet-700 dark:text-violet-400',
  C: 'text-sky-700 dark:text-sky-400',
  T: 'text-amber-700 dark:text-amber-400',
  M: 'text-amber-700 dark:text-amber-400',
};

export function StatusLetter({ status }: { status: string | undefined }) {
  const letter = status && status !== '' ? status : 'M';
  const label = statusLabel(letter);
  return (
    <span className={cn('w-3 shrink-0 text-center font-mono text-[11px] font-semibold', tones[letter] ?? tones.M)} title={label} aria-label={label}>
      {letter}
    </span>
  );
}

/** "+n" and "−n", each only when not zero; "bin" for a binary file. */
export function LineCounts({ additions, deletions, binary }: { additions: number; deletions: number; binary?: boolean }) {
  if (binary) return <span className="font-mono text-[11px] text-muted-foreground">bin</span>;
  return (
    <span className="flex shrink-0 gap-1 font-mono text-[11px]">
      {additions > 0 && <span className="text-green-700 dark:text-green-400">+{additions}</span>}
      {deletions > 0 && (
        <span className="text-red-700 dark:text-red-400">
          {MINUS}
          {deletions}
        </span>
      )}
    </span>
  );
}
