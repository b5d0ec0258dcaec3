// Whose page this is: the signed-in account, and what the page holds for it. Every store or cache
// that holds one account's data registers its reset here; when a session ends (the user's "Log
// out", a sign-out the host reports, a 401 that ends it, a sign-in as another user) the gate runs
// them all through the `session.onSignOut` slot, so nothing of one account reaches the next.
// What is kept across sessions (the editor's drafts in the page's storage) records its account
// and is shown only to it.

import { resourceCache } from './resourceCache';

let account: string | null = null;
// The account the page was last signed in for, kept after its session ends.
let lastAccount: string | null = null;
let generation = 0;
// The page's keyed cache is always there; it imports nothing, so its reset is registered here.
const resets = new Set<() => void>([() => resourceCache.drop()]);

/** The signed-in profile's id, or null while nobody is signed in. */
export function signedInAccount(): string | null {
  return account;
}

/** Set by the sign-in gate when a profile is shown, cleared when its session ends. */
export function setSignedInAccount(id: string | null): void {
  account = id;
  if (id !== null) lastAccount = id;
}

/** The account the page was last signed in for, also after its session has ended; null before any. */
export function lastSignedInAccount(): string | null {
  return lastAccount;
}

/**
 * Grows with every end of a session; the sign-in gate builds the signed-in screens anew for each.
 * A load does not compare it by hand: it notes its session with `thisSession()`.
 */
export function sessionGeneration(): number {
  return generation;
}

/**
 * Notes the session current now; the function returned says whether that session still lasts.
 * A load asks it before it keeps or shows its answer: one asked for under an ended session is
 * the old account's.
 */
export function thisSession(): () => boolean {
  const mine = generation;
  return () => mine === generation;
}

/** Registers what forgets a store's or cache's per-account data; returns the function that unregisters it. */
export function onSessionEnd(reset: () => void): () => void {
  resets.add(reset);
  return () => {
    resets.delete(reset);
  };
}

/** `value`, registered so that `forget` drops its per-account data when a session ends. */
export function resetAtSessionEnd<T>(value: T, forget: (value: T) => void): T {
  onSessionEnd(() => forget(value));
  return value;
}

/** Forgets everything the page holds for the signed-in account. */
export function resetSessionState(): void {
  generation += 1;
  account = null;
  for (const reset of [...resets]) {
    try {
      reset();
    } catch (failure) {
      // One store that fails to forget must not keep the others from forgetting.
      console.error('A per-account reset failed', failure);
    }
  }
}
