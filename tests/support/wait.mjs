// Waiting in tests, scripts and benchmarks.
//
// A wait for something to become ready (a service's ready line, a window, a page's render, a file)
// is a guard against a hang, never a measure of speed: the machine may be cold or busy, so the
// guard is long and, when it fires, it says what it waited for and what it saw. A check that
// something "ended at once" is a race against the same long deadline, so a slow machine makes
// the test slower, never red.

/** How long any wait for readiness may take before it counts as a hang. */
export const PATIENCE_MS = 120_000;

/**
 * How long a driver waits for a step that a page script reports. The script guards each of its
 * own waits and reports what it waited for, so the driver waits long enough for several of them:
 * its budget is an outer one, spent in full only when the script itself hangs.
 */
export const STEP_MS = 5 * PATIENCE_MS;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Calls `check` until it returns a truthy value, which it resolves with; an error it throws
 * fails the wait at once. Fails after `ms` with `what` and the last value `check` gave (or
 * what `seen()` describes).
 */
export async function until(check, what, { ms = PATIENCE_MS, every = 20, seen = null } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    // A check that never answers (a page that stopped drawing, a peer that went quiet) fails the
    // wait at its deadline too, rather than hanging the test until the runner's own limit.
    let timer;
    const hung = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`waited ${Math.round(ms / 1000)} s for ${what}; a check of it never answered`)), Math.max(end - Date.now(), 0) + 1_000);
    });
    let value;
    try {
      value = await Promise.race([Promise.resolve().then(check), hung]);
    } finally {
      clearTimeout(timer);
    }
    if (value) return value;
    if (Date.now() > end) {
      const shown = seen ? await seen() : JSON.stringify(value) ?? String(value);
      throw new Error(`waited ${Math.round(ms / 1000)} s for ${what}; last seen: ${shown}`);
    }
    await sleep(every);
  }
}

/**
 * Resolves with `promise`'s value, or fails naming `what` when it has not settled after `ms`
 * (what `seen()` describes is added). For "it ended" checks: the deadline competes with the
 * end, and only a hang loses.
 */
export async function deadline(promise, what, { ms = PATIENCE_MS, seen = null } = {}) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const said = `${what} did not happen in ${Math.round(ms / 1000)} s`;
      if (!seen) return reject(new Error(said));
      // What `seen` describes may take a moment to read (a page); failing to read it says so.
      Promise.resolve()
        .then(seen)
        .then(
          (shown) => reject(new Error(`${said}; last seen: ${shown}`)),
          (error) => reject(new Error(`${said}; what was seen could not be read: ${error?.message ?? error}`)),
        );
    }, ms);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}
