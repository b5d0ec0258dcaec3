const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** A time (milliseconds since the epoch) as "Just now", "5m ago", "Yesterday", "Mar 4"… */
export function relativeTime(time: number, now: number = Date.now()): string {
  const age = Math.max(0, now - time);
  if (age < 10 * SECOND) return 'Just now';
  if (age < MINUTE) return `${String(Math.floor(age / SECOND))}s ago`;
  if (age < HOUR) return `${String(Math.floor(age / MINUTE))}m ago`;
  if (age < DAY) return `${String(Math.floor(age / HOUR))}h ago`;
  if (age < 2 * DAY) return 'Yesterday';
  if (age < 7 * DAY) return `${String(Math.floor(age / DAY))} days ago`;
  const date = new Date(time);
  const text = `${MONTHS[date.getMonth()] ?? ''} ${String(date.getDate())}`;
  return date.getFullYear() === new Date(now).getFullYear() ? text : `${text}, ${String(date.getFullYear())}`;
}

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
