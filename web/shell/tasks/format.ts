/**
 * "now", "5m", "3h", a short weekday within a week, else the short month and
 * day (with the year when it is not this year); "" for an unreadable date.
 */
export function formatRelativeTime(iso: string, now: Date = new Date(), locale?: string): string {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return '';
  const seconds = (now.getTime() - time) / 1000;
  if (seconds < 60) return 'now';
  if (seconds < 3600) return `${String(Math.floor(seconds / 60))}m`;
  if (seconds < 86_400) return `${String(Math.floor(seconds / 3600))}h`;
  const date = new Date(time);
  if (seconds < 7 * 86_400) return new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(date);
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(locale, options).format(date);
}

export const TASK_NAME_MAX = 200;

/** Runs of white space become one space and the ends are trimmed. */
export function normaliseTaskName(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

/** The new name to store, or null when the edit changes nothing (empty or unchanged). */
export function renamedTitle(current: string, edited: string): string | null {
  const name = normaliseTaskName(edited).slice(0, TASK_NAME_MAX);
  return name === '' || name === current ? null : name;
}
