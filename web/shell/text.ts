/** The text shown for a failure: an Error's message, otherwise the value's text. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  if (value === undefined) return 'undefined';
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(errorText(value));
}

/**
 * Ids of the form `<prefix>-<time base 36>-<counter base 36>`, or
 * `<time>-<counter>` without a prefix; each source has its own counter from 0.
 */
export function idSource(prefix?: string): () => string {
  let counter = 0;
  return () => {
    const id = `${Date.now().toString(36)}-${(counter++).toString(36)}`;
    return prefix === undefined ? id : `${prefix}-${id}`;
  };
}
