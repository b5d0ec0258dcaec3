import type { TaskRow } from './taskRow';

// Apart from the task row's parser, so that the task store starts without zod.

/** Newest first by `updatedAt`. */
export function byUpdatedDesc(a: TaskRow, b: TaskRow): number {
  return Date.parse(b.updatedAt) - Date.parse(a.updatedAt) || 0;
}
