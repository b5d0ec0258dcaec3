// A list the pickers load from the service: page 1 a moment after what it
// depends on changes (the search text, the selection), further pages on
// demand. A failing search keeps the previous list; a change of scope (the
// connection, the repository) empties it at once.

import { useCallback, useEffect, useRef, useState } from 'react';
import { appendNew } from './config';
import type { Listing } from './repositories';

export const SEARCH_DELAY_MS = 300;

export interface ListingState<T> {
  items: T[];
  more: boolean;
  /** Page 1 is being loaded. */
  loading: boolean;
  /** A further page is being loaded. */
  loadingMore: boolean;
  error: unknown;
  /** Whether page 1 of the current scope has arrived. */
  loaded: boolean;
  loadMore(): void;
}

interface Options<T> {
  /** What the list belongs to; null turns it off. A new scope empties the list. */
  scope: string | null;
  /** Anything else that reloads page 1 (search text, selection). */
  trigger: string;
  load(page: number, signal: AbortSignal): Promise<Listing<T>>;
  keyOf(item: T): string;
  delayMs?: number;
}

interface Held<T> {
  scope: string | null;
  /** The request (scope and trigger) the list answers. */
  answers: string | null;
  items: T[];
  page: number;
  more: boolean;
  loadingMore: boolean;
  error: unknown;
}

const initial = <T,>(scope: string | null): Held<T> => ({ scope, answers: null, items: [], page: 0, more: false, loadingMore: false, error: null });

export function useListing<T>({ scope, trigger, load, keyOf, delayMs = SEARCH_DELAY_MS }: Options<T>): ListingState<T> {
  const [held, setHeld] = useState<Held<T>>(() => initial(scope));
  const latest = useRef({ load, keyOf });
  useEffect(() => {
    latest.current = { load, keyOf };
  });
  const generation = useRef(0);
  const request = scope === null ? null : `${scope}\u0000${trigger}`;

  // A new scope empties the list before anything of it arrives.
  if (held.scope !== scope) setHeld(initial(scope));

  useEffect(() => {
    if (scope === null || request === null) return;
    const mine = ++generation.current;
    const controller = new AbortController();
    const timer = setTimeout(() => {
      latest.current.load(1, controller.signal).then(
        (listing) => {
          if (mine !== generation.current) return;
          setHeld({ scope, answers: request, items: listing.items, page: 1, more: listing.more, loadingMore: false, error: null });
        },
        (error: unknown) => {
          if (mine !== generation.current || controller.signal.aborted) return;
          setHeld((h) => ({ ...h, answers: request, loadingMore: false, error }));
        },
      );
    }, delayMs);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [scope, request, delayMs]);

  const heldRef = useRef(held);
  const requestRef = useRef(request);
  useEffect(() => {
    heldRef.current = held;
    requestRef.current = request;
  });
  const loadMore = useCallback(() => {
    const h = heldRef.current;
    if (!h.more || h.loadingMore || h.scope === null || h.answers !== requestRef.current) return;
    const mine = generation.current;
    setHeld((state) => ({ ...state, loadingMore: true }));
    const controller = new AbortController();
    latest.current.load(h.page + 1, controller.signal).then(
      (listing) => {
        if (mine !== generation.current) return;
        setHeld((state) => ({
          ...state,
          items: appendNew(state.items, listing.items, latest.current.keyOf),
          page: h.page + 1,
          more: listing.more,
          loadingMore: false,
        }));
      },
      (error: unknown) => {
        if (mine !== generation.current) return;
        setHeld((state) => ({ ...state, loadingMore: false, error }));
      },
    );
  }, []);

  const loading = request !== null && held.answers !== request;
  return { items: held.items, more: held.more, loading, loadingMore: held.loadingMore, error: held.error, loaded: held.answers !== null, loadMore };
}
