import { errorBody, errorStatus, errorText } from '../shared/apiError';

/** The text of a failed call on these screens: a non-empty "error.message", else `fallback`. */
export const automationErrorMessage = (error: unknown, fallback: string) => errorText(error, fallback, ['error.message']);

export interface FieldProblem {
  field: string;
  message: string;
}

/** Where the builder shows a problem. */
export type ProblemPlace = 'name' | 'when' | 'where' | 'do' | 'with';

/** A save refused with 400 invalid_input names the field at fault; other failures are not field problems. */
export function fieldProblem(error: unknown): FieldProblem | null {
  if (errorStatus(error) !== 400) return null;
  const body = errorBody(error);
  const inner = body?.error;
  if (typeof inner !== 'object' || inner === null) return null;
  const { code, message, details } = inner as { code?: unknown; message?: unknown; details?: unknown };
  if (code !== 'invalid_input') return null;
  const field = typeof details === 'object' && details !== null ? (details as { field?: unknown }).field : undefined;
  return { field: typeof field === 'string' ? field : '', message: typeof message === 'string' ? message : '' };
}

export function problemPlace(field: string): ProblemPlace {
  if (field.startsWith('trigger')) return 'when';
  if (field.startsWith('target')) return 'where';
  if (field.startsWith('tool')) return 'with';
  if (field.startsWith('name')) return 'name';
  return 'do';
}

/** The first problem of a draft or recipe answer, as a field problem. */
export function firstProblem(problems: unknown): FieldProblem | null {
  if (!Array.isArray(problems)) return null;
  const [first] = problems as unknown[];
  if (typeof first === 'string') return { field: '', message: first };
  if (typeof first === 'object' && first !== null) {
    const { field, message } = first as { field?: unknown; message?: unknown };
    if (typeof message === 'string') return { field: typeof field === 'string' ? field : '', message };
  }
  return null;
}
