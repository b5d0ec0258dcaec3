import { describe, expect, it, vi } from 'vitest';
import { changesRefreshEvent, gitDiffStatsEvent, prefillComposerEvent, threadsRefreshEvent, unauthorizedEvent } from './pageEvents';

/** What another part of the page might dispatch, payload unchecked. */
const dispatchRaw = (name: string, detail?: unknown) =>
  window.dispatchEvent(detail === undefined ? new Event(name) : new window.CustomEvent(name, { detail }));

describe('page events', () => {
  it.each([
    ['a text', 'review this', 'review this'],
    ['{ text }', { text: 'review that' }, 'review that'],
  ])('hands the prompt box %s', (_, detail, expected) => {
    const handler = vi.fn();
    const off = prefillComposerEvent.on(handler);
    dispatchRaw('git-review:prefill-composer', detail);
    off();
    expect(handler).toHaveBeenCalledWith(expected);
  });

  it.each([
    ['prefill: an empty text', prefillComposerEvent, ''],
    ['prefill: no detail', prefillComposerEvent, undefined],
    ['prefill: a number', prefillComposerEvent, 3],
    ['stats: no detail', gitDiffStatsEvent, undefined],
    ['stats: a list', gitDiffStatsEvent, [1, 2]],
    ['stats: a thread id that is no text', gitDiffStatsEvent, { threadId: 7 }],
  ] as const)('does not reach the listener with a payload of the wrong shape (%s)', (_, event, detail) => {
    const handler = vi.fn();
    const off = (event as typeof gitDiffStatsEvent).on(handler);
    dispatchRaw(event.name, detail);
    off();
    expect(handler).not.toHaveBeenCalled();
  });

  it('delivers signals on the target given, plain events included, until unsubscribed', () => {
    const target = new EventTarget();
    for (const event of [changesRefreshEvent, threadsRefreshEvent, unauthorizedEvent]) {
      const handler = vi.fn();
      const off = event.on(handler, target);
      event.emit(undefined, target);
      target.dispatchEvent(new Event(event.name));
      window.dispatchEvent(new Event(event.name));
      off();
      event.emit(undefined, target);
      expect(handler).toHaveBeenCalledTimes(2);
    }
  });

  it('carries the statistics of a run with their thread', () => {
    const handler = vi.fn();
    const off = gitDiffStatsEvent.on(handler);
    gitDiffStatsEvent.emit({ threadId: 't1', files: 2 });
    off();
    expect(handler).toHaveBeenCalledWith({ threadId: 't1', files: 2 });
  });
});
