// Text that arrives while a run streams is revealed word by word at the
// configured rate; when it falls more than a second behind what has arrived
// (more words wait than the rate shows in a second), it speeds up to show the
// waiting words within about a second. Everything shows at once when the run
// ends (the text is no longer streaming) or while the user has scrolled up
// from the bottom. Only the streaming text's own component re-renders.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ChatMessage } from './types';

const isSpace = (code: number) => code === 32 || code === 10 || code === 9 || code === 13 || code === 12;

/** Words in `text` from `from` on (runs of non-space characters). */
export function wordsAfter(text: string, from: number): number {
  let words = 0;
  let inWord = false;
  for (let i = from; i < text.length; i += 1) {
    const space = isSpace(text.charCodeAt(i));
    if (!space && !inWord) words += 1;
    inWord = !space;
  }
  return words;
}

/** Where `n` more words of `text` end, from `from`. */
export function advanceWords(text: string, from: number, n: number): number {
  let i = from;
  for (let k = 0; k < n && i < text.length; k += 1) {
    while (i < text.length && isSpace(text.charCodeAt(i))) i += 1;
    while (i < text.length && !isSpace(text.charCodeAt(i))) i += 1;
  }
  return i;
}

export interface RevealState {
  /** Characters shown. */
  shown: number;
  /** Fractions of a word owed from earlier frames. */
  carry: number;
  /** Words a second while catching up (0 when not). */
  catchUp?: number;
}

/**
 * One frame of the reveal, `elapsedMs` after the last one: `wordsPerSecond`,
 * or, while more words wait than that shows in a second, as many words a
 * second as wait (the most seen since falling behind, so the catching up does
 * not slow down as the backlog shrinks).
 */
export function revealStep(text: string, state: RevealState, wordsPerSecond: number, elapsedMs: number): RevealState {
  const shown = Math.min(state.shown, text.length);
  if (shown >= text.length) return { shown, carry: 0 };
  const backlog = wordsAfter(text, shown);
  const behind = backlog > wordsPerSecond;
  const rate = behind ? Math.max(state.catchUp ?? 0, backlog) : wordsPerSecond;
  const catchUp = behind ? rate : 0;
  const due = state.carry + (rate * Math.min(elapsedMs, 250)) / 1000;
  const words = Math.floor(due);
  if (words === 0) return { shown, carry: due, catchUp };
  return { shown: advanceWords(text, shown, words), carry: due - words, catchUp };
}

/** Whether the list is following its end; a streaming text reveals at once while it is not. */
export interface Following {
  get(): boolean;
  set(value: boolean): void;
  subscribe(listener: () => void): () => void;
}

export function createFollowing(): Following {
  let value = true;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      if (next === value) return;
      value = next;
      for (const listener of listeners) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** What a message list gives its streaming texts: how far each is shown (kept across remounts) and whether the list follows its end. */
export interface RevealScope {
  shown: Map<string, number>;
  following: Following;
  /**
   * Marks the texts of the first messages the list shows as shown (a task
   * opened while its run streams does not replay what is there); later calls
   * do nothing.
   */
  seed(messages: readonly ChatMessage[]): void;
}

export function createRevealScope(): RevealScope {
  let seeded = false;
  const shown = new Map<string, number>();
  return {
    shown,
    following: createFollowing(),
    seed(messages) {
      if (seeded || messages.length === 0) return;
      seeded = true;
      for (const message of messages) {
        if (message.role !== 'assistant') continue;
        message.content.forEach((part, index) => {
          if (part.kind === 'markdown') shown.set(revealKey(message.id, index), part.content.length);
        });
      }
    },
  };
}

export const RevealContext = createContext<RevealScope | null>(null);

/** The name of a response's content part within its list. */
export function revealKey(messageId: string, index: number): string {
  return `${messageId}:${String(index)}`;
}

/**
 * The part of `text` to show. It animates only while `live` (a streaming
 * text with the animation on) inside a message list; `key` names the text
 * within the list, which remembers how far it was shown (a row that scrolls
 * away and back does not start again). A text the list has not shown before
 * starts from its beginning; the list marks what was already there when it
 * first showed messages (a task opened while its run streams) as shown.
 */
export function useRevealedText(text: string, key: string | undefined, live: boolean, wordsPerSecond: number): string {
  const scope = useContext(RevealContext);
  const animate = live && scope !== null && key !== undefined && wordsPerSecond > 0;
  const [following, setFollowing] = useState(() => scope?.following.get() ?? true);
  const [shown, setShown] = useState(() => (animate ? (scope.shown.get(key) ?? 0) : text.length));
  const state = useRef<RevealState>({ shown, carry: 0 });
  const target = useRef(text);
  const loop = useRef<{ frame: number; last: number } | null>(null);
  useLayoutEffect(() => {
    target.current = text;
  });
  const revealing = animate && following;

  // Scrolled up from the end, everything that has arrived counts as shown; back at the end, what arrives next is revealed.
  useEffect(() => {
    if (!animate) return;
    const store = scope.following;
    const changed = () => {
      const length = target.current.length;
      state.current = { shown: length, carry: 0 };
      scope.shown.set(key, length);
      setShown(length);
      setFollowing(store.get());
    };
    if (store.get() !== following) changed();
    return store.subscribe(changed);
  }, [animate, scope, key, following]);
  useEffect(() => {
    if (animate && !revealing) scope.shown.set(key, text.length);
  }, [animate, revealing, scope, key, text]);

  // The frame loop runs while text is waiting; text arriving meanwhile is read from `target`.
  useEffect(() => {
    if (!revealing || loop.current || state.current.shown >= text.length) return;
    const run = { frame: 0, last: performance.now() };
    loop.current = run;
    const tick = (now: number) => {
      const next = revealStep(target.current, state.current, wordsPerSecond, now - run.last);
      run.last = now;
      state.current = next;
      scope.shown.set(key, next.shown);
      setShown(next.shown);
      if (next.shown < target.current.length) run.frame = requestAnimationFrame(tick);
      else loop.current = null;
    };
    run.frame = requestAnimationFrame(tick);
  }, [revealing, text, key, scope, wordsPerSecond]);
  useEffect(
    () => () => {
      if (loop.current) cancelAnimationFrame(loop.current.frame);
      loop.current = null;
    },
    [revealing],
  );

  const end = revealing ? Math.min(shown, text.length) : text.length;
  return end >= text.length ? text : text.slice(0, end);
}
