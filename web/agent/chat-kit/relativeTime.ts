// The transcript's form of a relative time lives with the page's other two forms.
export { transcriptRelativeTime as relativeTime } from '../../shell/ui';

let absolute: Intl.DateTimeFormat | undefined;

/** The absolute local date and time of a timestamp. */
export function absoluteTime(time: number): string {
  absolute ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return absolute.format(time);
}

/** An elapsed span in whole seconds as "42s", "3m 07s" or "1h 05m". */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${String(seconds)}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${String(minutes)}m ${String(seconds % 60).padStart(2, '0')}s`;
  return `${String(Math.floor(minutes / 60))}h ${String(minutes % 60).padStart(2, '0')}m`;
}
