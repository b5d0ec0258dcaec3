import { timeLabel, type Schedule } from './cron';

interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  weekday: number;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(timeZone: string): Intl.DateTimeFormat {
  let f = formatters.get(timeZone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
      weekday: 'short',
    });
    formatters.set(timeZone, f);
  }
  return f;
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

/** The wall clock in `timeZone` at `instant`. */
export function wallClock(instant: number, timeZone: string): WallClock & { second: number } {
  const parts: Record<string, string> = {};
  for (const part of formatter(timeZone).formatToParts(new Date(instant))) parts[part.type] = part.value;
  return {
    year: Number(parts.year),
    month: Number(parts.month),
    day: Number(parts.day),
    hour: Number(parts.hour) % 24,
    minute: Number(parts.minute),
    second: Number(parts.second),
    weekday: WEEKDAYS.indexOf(parts.weekday ?? ''),
  };
}

/** How far the zone's wall clock is ahead of UTC at `instant`, in ms. */
function offsetAt(instant: number, timeZone: string): number {
  const c = wallClock(instant, timeZone);
  const asUtc = Date.UTC(c.year, c.month - 1, c.day, c.hour, c.minute, c.second);
  return asUtc - Math.floor(instant / 1000) * 1000;
}

/** The instant of a wall-clock time in `timeZone`: the same numbers read as UTC, corrected twice by the zone's offset. */
export function instantOf(year: number, month: number, day: number, hour: number, minute: number, timeZone: string): number {
  const guess = Date.UTC(year, month - 1, day, hour, minute);
  const first = guess - offsetAt(guess, timeZone);
  return guess - offsetAt(first, timeZone);
}

const DAYS_WALKED = 15;

/** The next time a schedule fires after `now`, or null (custom schedules, unknown zones). */
export function nextRun(schedule: Schedule, timeZone: string, now: number): number | null {
  if (schedule.kind === 'custom') return null;
  let today: WallClock;
  try {
    today = wallClock(now, timeZone);
  } catch {
    return null;
  }
  for (let i = 0; i < DAYS_WALKED; i++) {
    const date = new Date(Date.UTC(today.year, today.month - 1, today.day + i));
    const weekday = date.getUTCDay();
    if (schedule.kind === 'weekdays' && (weekday === 0 || weekday === 6)) continue;
    if (schedule.kind === 'weekly' && !(schedule.days.length > 0 ? schedule.days : [1]).includes(weekday)) continue;
    const hours = schedule.kind === 'hourly' ? Array.from({ length: 24 }, (_, h) => h) : [schedule.hour];
    for (const hour of hours) {
      const at = instantOf(date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate(), hour, schedule.minute, timeZone);
      if (at > now) return at;
    }
  }
  return null;
}

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

/** "in a minute", "in {m}m", "in {h}h {m}m", "in {d} day(s)". */
export function inText(ms: number): string {
  if (ms <= MIN) return 'in a minute';
  if (ms < HOUR) return `in ${String(Math.floor(ms / MIN))}m`;
  if (ms < DAY) return `in ${String(Math.floor(ms / HOUR))}h ${String(Math.floor((ms % HOUR) / MIN))}m`;
  const days = Math.floor(ms / DAY);
  return `in ${String(days)} ${days === 1 ? 'day' : 'days'}`;
}

/** "Today, {time}", "Tomorrow, {time}" or "{weekday, day month}, {time}", in the zone. */
export function whenText(at: number, timeZone: string, now: number, locale?: string): string {
  const c = wallClock(at, timeZone);
  const t = wallClock(now, timeZone);
  const time = timeLabel(c.hour, c.minute);
  const dayDiff = Math.round((Date.UTC(c.year, c.month - 1, c.day) - Date.UTC(t.year, t.month - 1, t.day)) / DAY);
  if (dayDiff === 0) return `Today, ${time}`;
  if (dayDiff === 1) return `Tomorrow, ${time}`;
  const parts: Record<string, string> = {};
  for (const part of new Intl.DateTimeFormat(locale, { timeZone, weekday: 'short', day: 'numeric', month: 'short' }).formatToParts(new Date(at))) {
    parts[part.type] = part.value;
  }
  return `${parts.weekday ?? ''}, ${parts.day ?? ''} ${parts.month ?? ''}, ${time}`;
}

/** The line under a schedule: "Next: {when} ({in …}) · {cron} · at most once an hour", or null for none. */
export function nextRunLine(schedule: Schedule, cron: string, timeZone: string, now: number, locale?: string): string | null {
  const at = nextRun(schedule, timeZone, now);
  if (at === null) return null;
  return `Next: ${whenText(at, timeZone, now, locale)} (${inText(at - now)}) · ${cron.trim()} · at most once an hour`;
}
