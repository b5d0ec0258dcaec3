/** A schedule as the builder edits it. */
export type Schedule =
  | { kind: 'hourly'; minute: number }
  | { kind: 'daily'; minute: number; hour: number }
  | { kind: 'weekdays'; minute: number; hour: number }
  | { kind: 'weekly'; minute: number; hour: number; days: number[] }
  | { kind: 'custom'; cron: string };

export type ScheduleKind = Schedule['kind'];

const MINUTE = /^\d{1,2}$/;
const HOUR = /^\d{1,2}$/;
const DAY_LIST = /^[0-6](,[0-6])*$/;

/** Reads a five-field cron text as one of the schedule kinds the builder offers. */
export function parseSchedule(cron: string): Schedule {
  const custom: Schedule = { kind: 'custom', cron: cron.trim() };
  const fields = cron.trim().split(/\s+/);
  if (fields.length !== 5) return custom;
  const [m, h, dom, month, dow] = fields as [string, string, string, string, string];
  if (!MINUTE.test(m) || Number(m) > 59 || dom !== '*' || month !== '*') return custom;
  const minute = Number(m);
  if (h === '*') return dow === '*' ? { kind: 'hourly', minute } : custom;
  if (!HOUR.test(h) || Number(h) > 23) return custom;
  const hour = Number(h);
  if (dow === '*') return { kind: 'daily', minute, hour };
  if (dow === '1-5') return { kind: 'weekdays', minute, hour };
  if (DAY_LIST.test(dow)) return { kind: 'weekly', minute, hour, days: [...new Set(dow.split(',').map(Number))].sort((a, b) => a - b) };
  return custom;
}

/** The cron text of a schedule. */
export function writeSchedule(schedule: Schedule): string {
  switch (schedule.kind) {
    case 'hourly':
      return `${String(schedule.minute)} * * * *`;
    case 'daily':
      return `${String(schedule.minute)} ${String(schedule.hour)} * * *`;
    case 'weekdays':
      return `${String(schedule.minute)} ${String(schedule.hour)} * * 1-5`;
    case 'weekly': {
      const days = schedule.days.length > 0 ? [...new Set(schedule.days)].sort((a, b) => a - b) : [1];
      return `${String(schedule.minute)} ${String(schedule.hour)} * * ${days.join(',')}`;
    }
    case 'custom':
      return schedule.cron.trim();
  }
}

/** The schedule after the user picks another kind: the time is kept, weekly starts on Monday, custom keeps the text. */
export function switchKind(schedule: Schedule, kind: ScheduleKind): Schedule {
  if (schedule.kind === kind) return schedule;
  const minute = schedule.kind === 'custom' ? 0 : schedule.minute;
  const hour = schedule.kind === 'custom' || schedule.kind === 'hourly' ? 9 : schedule.hour;
  switch (kind) {
    case 'hourly':
      return { kind, minute };
    case 'daily':
    case 'weekdays':
      return { kind, minute, hour };
    case 'weekly':
      return { kind, minute, hour, days: [1] };
    case 'custom':
      return { kind, cron: writeSchedule(schedule) };
  }
}

export const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'] as const;

/** "{h}:{mm} AM|PM", with 0 and 12 shown as 12. */
export function timeLabel(hour: number, minute: number): string {
  const h = hour % 12 === 0 ? 12 : hour % 12;
  return `${String(h)}:${String(minute).padStart(2, '0')} ${hour < 12 ? 'AM' : 'PM'}`;
}

function joinAnd(parts: readonly string[]): string {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1] ?? ''}`;
}

export function scheduleLabel(schedule: Schedule): string {
  switch (schedule.kind) {
    case 'hourly':
      return schedule.minute === 0 ? 'Every hour, on the hour' : `Every hour at :${String(schedule.minute).padStart(2, '0')}`;
    case 'daily':
      return `Every day at ${timeLabel(schedule.hour, schedule.minute)}`;
    case 'weekdays':
      return `Every weekday at ${timeLabel(schedule.hour, schedule.minute)}`;
    case 'weekly': {
      const days = schedule.days.length > 0 ? schedule.days.map((d) => `${DAY_NAMES[d] ?? ''}s`) : ['Mondays'];
      return `${joinAnd(days)} at ${timeLabel(schedule.hour, schedule.minute)}`;
    }
    case 'custom':
      return `Custom: ${schedule.cron}`;
  }
}

/** The zone's short offset at `at`, such as "GMT-4", or "" when the zone is unknown. */
export function shortOffset(timeZone: string, at: Date): string {
  try {
    const part = new Intl.DateTimeFormat('en-US', { timeZone, timeZoneName: 'shortOffset' }).formatToParts(at).find((p) => p.type === 'timeZoneName');
    return part?.value ?? '';
  } catch {
    return '';
  }
}

/** "New York (GMT-4)": the zone's last segment with spaces, and its offset now. */
export function zoneLabel(timeZone: string, at: Date = new Date()): string {
  const name = timeZone === 'Asia/Kolkata' || timeZone === 'Asia/Calcutta' ? 'India' : (timeZone.split('/').pop() ?? timeZone).replaceAll('_', ' ');
  const offset = shortOffset(timeZone, at);
  return offset ? `${name} (${offset})` : name;
}
