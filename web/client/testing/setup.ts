// Set up before every test file. A wait for the page to show something (`waitFor`, `findBy…`)
// guards against a hang; it is no measure of speed: on a cold or busy machine a render takes
// longer, and only a hang should fail it.
import { configure } from '@testing-library/dom';
import { vi } from 'vitest';

export const PATIENCE_MS = 120_000;

configure({ asyncUtilTimeout: PATIENCE_MS });

// `vi.waitFor` has no setting of its own: the same patience, unless a test asks for its own.
const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === 'number' ? options : { timeout: PATIENCE_MS, interval: 20, ...options })) as typeof vi.waitFor;

/**
 * `promise`'s value, or a failure naming `what` when it has not settled in PATIENCE_MS: for "it
 * ended" checks, where only a hang should lose against the deadline.
 */
export async function deadline<T>(promise: Promise<T>, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen in ${PATIENCE_MS / 1000} s`)), PATIENCE_MS);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}
