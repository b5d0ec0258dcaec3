import { isAxiosError } from 'axios';

export { isCancelled } from '../../shell';

/** Where a screen looks for the service's own text in an HTTP error body. */
export type ErrorTextSource = 'message' | 'error.message' | 'error';

/** The JSON body of an HTTP error answer, or undefined for any other failure. */
export function errorBody(error: unknown): Record<string, unknown> | undefined {
  if (!isAxiosError(error)) return undefined;
  const data: unknown = error.response?.data;
  return typeof data === 'object' && data !== null && !Array.isArray(data) ? (data as Record<string, unknown>) : undefined;
}

/** The HTTP status of a failed call, when the service answered. */
export function errorStatus(error: unknown): number | undefined {
  return isAxiosError(error) ? error.response?.status : undefined;
}

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

function nested(body: Record<string, unknown>, key: 'message' | 'code'): unknown {
  const inner = body.error;
  return typeof inner === 'object' && inner !== null ? (inner as Record<string, unknown>)[key] : undefined;
}

/** The `error.code` of an HTTP error body, when it is a text. */
export function errorCode(error: unknown): string | undefined {
  const body = errorBody(error);
  const code = body ? nested(body, 'code') : undefined;
  return typeof code === 'string' ? code : undefined;
}

/**
 * The text a screen shows for a failed call: the first of `sources` that the
 * error body holds as a non-empty text, else `fallback`. Failures without an
 * answer (network, time-out) always show the fallback.
 */
export function errorText(error: unknown, fallback: string, sources: readonly ErrorTextSource[]): string {
  const body = errorBody(error);
  if (!body) return fallback;
  for (const source of sources) {
    const value = source === 'message' ? body.message : source === 'error' ? body.error : nested(body, 'message');
    const text = nonEmpty(value);
    if (text !== undefined) return text;
  }
  return fallback;
}
