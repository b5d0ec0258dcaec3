// How long ago something happened, in the three forms the page shows: the
// sidebar's short one ("5m"), the transcript's ("5m ago", "Yesterday") and the
// configuration screens' ("5m ago", "3d ago"). Past a week each gives the
// date, with the year when it is not this year.

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const WEEK = 7 * DAY;

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function dateOptions(date: Date, now: Date): Intl.DateTimeFormatOptions {
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return options;
}

function readDate(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/**
 * The sidebar's form: "now", "5m", "3h", a short weekday within a week, else
 * the short month and day in the locale; "" for an unreadable date.
 */
export function shortRelativeTime(iso: string, now: Date = new Date(), locale?: string): string {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return '';
  const age = now.getTime() - time;
  if (age < MINUTE) return 'now';
  if (age < HOUR) return `${String(Math.floor(age / MINUTE))}m`;
  if (age < DAY) return `${String(Math.floor(age / HOUR))}h`;
  const date = new Date(time);
  if (age < WEEK) return new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(date);
  return new Intl.DateTimeFormat(locale, dateOptions(date, now)).format(date);
}

/** The transcript's form of a time (milliseconds since the epoch): "Just now", "42s ago", "5m ago", "Yesterday", "3 days ago", "Mar 4". */
export function transcriptRelativeTime(time: number, now: number = Date.now()): string {
  const age = Math.max(0, now - time);
  if (age < 10 * SECOND) return 'Just now';
  if (age < MINUTE) return `${String(Math.floor(age / SECOND))}s ago`;
  if (age < HOUR) return `${String(Math.floor(age / MINUTE))}m ago`;
  if (age < DAY) return `${String(Math.floor(age / HOUR))}h ago`;
  if (age < 2 * DAY) return 'Yesterday';
  if (age < WEEK) return `${String(Math.floor(age / DAY))} days ago`;
  const date = new Date(time);
  const text = `${MONTHS[date.getMonth()] ?? ''} ${String(date.getDate())}`;
  return date.getFullYear() === new Date(now).getFullYear() ? text : `${text}, ${String(date.getFullYear())}`;
}

/**
 * The configuration screens' form: "just now", "{m}m ago", "{h}h ago",
 * "{d}d ago", then the locale's short month and day; "" for a value that is
 * not a date.
 */
export function relativeTimeAgo(value: unknown, now: Date = new Date(), locale?: string): string {
  const date = readDate(value);
  if (!date) return '';
  const age = now.getTime() - date.getTime();
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return `${String(Math.floor(age / MINUTE))}m ago`;
  if (age < DAY) return `${String(Math.floor(age / HOUR))}h ago`;
  if (age < WEEK) return `${String(Math.floor(age / DAY))}d ago`;
  return date.toLocaleDateString(locale, dateOptions(date, now));
}
