// The sidebar's form of a relative time lives with the other two forms.
export { shortRelativeTime as formatRelativeTime } from '../ui/relativeTime';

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
