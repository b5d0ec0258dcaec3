import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createResourceCache, resourceCache, resourceKeys } from './resourceCache';
import { resetSessionState } from './session';
import { useCachedResource } from './useCachedResource';

afterEach(() => resourceCache.drop());

/** A loader whose answers the test gives, one per call, with the signal each call got. */
function manual<T>() {
  const calls: { signal: AbortSignal; resolve(value: T): void; reject(error: unknown): void }[] = [];
  const loader = (signal: AbortSignal) => new Promise<T>((resolve, reject) => void calls.push({ signal, resolve, reject }));
  return { calls, loader, last: () => calls[calls.length - 1]! };
}

describe('resourceCache', () => {
  it('drops by prefix, and everything without one', () => {
    const cache = createResourceCache();
    for (const key of ['a/1', 'a/2', 'ab/1', 'b/1']) cache.set(key, key);
    cache.drop('a/');
    expect([cache.get('a/1'), cache.get('a/2'), cache.get('ab/1'), cache.get('b/1')]).toEqual([undefined, undefined, 'ab/1', 'b/1']);
    cache.drop();
    expect(cache.size).toBe(0);
  });

  it("keeps each screen's keys apart, so one screen's drop never reaches another's", () => {
    const cache = createResourceCache();
    const automations = resourceKeys('automations', cache);
    const customize = resourceKeys('customize', cache);
    cache.set(automations.key('catalog'), 'tools');
    cache.set(customize.key('catalog', '', 1), 'page 1');
    cache.set(customize.key('catalog', 'lint', 2), 'lint page 2');
    cache.set(customize.key('home'), 'home');
    cache.set(customize.key('homepage'), 'not home');
    customize.drop('catalog');
    expect(cache.get(automations.key('catalog'))).toBe('tools');
    expect(cache.get(customize.key('catalog', '', 1))).toBeUndefined();
    expect(cache.get(customize.key('catalog', 'lint', 2))).toBeUndefined();
    customize.drop('home');
    expect([cache.get(customize.key('home')), cache.get(customize.key('homepage'))]).toEqual([undefined, 'not home']);
    customize.drop();
    expect(cache.size).toBe(1);
  });

  it.each([
    { a: ['q', 'a/b', 1], b: ['q', 'a', 'b', 1] },
    { a: ['q', 'a:1', 2], b: ['q', 'a', '1:2'] },
    { a: ['x/'], b: ['x', ''] },
  ])('no text of a part reads as a separator: $a and $b differ', ({ a, b }) => {
    const keys = resourceKeys('screen', createResourceCache());
    expect(keys.key(...a)).not.toBe(keys.key(...b));
    expect(keys.key(...b).startsWith(keys.prefix(...a))).toBe(false);
  });

  it('refuses a namespace that would overlap another', () => {
    expect(() => resourceKeys('')).toThrow();
    expect(() => resourceKeys('a/b')).toThrow();
  });
});

describe('useCachedResource', () => {
  it('shows the kept value first, loads again, then keeps and shows the answer', async () => {
    resourceCache.set('k/b', 'kept b');
    const load = manual<string>();
    const { result, rerender } = renderHook(({ key }) => useCachedResource(key, load.loader), { initialProps: { key: 'k/a' } });
    expect(result.current).toMatchObject({ data: undefined, loading: true });
    rerender({ key: 'k/b' });
    expect(result.current).toMatchObject({ data: 'kept b', loading: true });
    expect(load.calls[0]!.signal.aborted).toBe(true);
    await act(async () => load.last().resolve('fresh b'));
    expect(result.current).toMatchObject({ data: 'fresh b', loading: false });
    expect(resourceCache.get('k/b')).toBe('fresh b');

    // A screen mounted again later shows the kept answer on its first render.
    const again = renderHook(() => useCachedResource('k/b', load.loader));
    expect(again.result.current).toMatchObject({ data: 'fresh b', loading: true });
  });

  it('without anything kept for a new key shows nothing, unless asked to keep the last key’s data', async () => {
    const load = manual<string>();
    for (const keepPrevious of [false, true]) {
      const { result, rerender } = renderHook(({ key }) => useCachedResource(key, load.loader, { keepPrevious }), { initialProps: { key: `p/${String(keepPrevious)}/1` } });
      await act(async () => load.last().resolve('page 1'));
      rerender({ key: `p/${String(keepPrevious)}/2` });
      expect(result.current).toMatchObject({ data: keepPrevious ? 'page 1' : undefined, loading: true });
      await act(async () => load.last().reject(new Error('down')));
      expect(result.current.data).toBe(keepPrevious ? 'page 1' : undefined);
      expect(resourceCache.get(`p/${String(keepPrevious)}/2`)).toBeUndefined();
    }
  });

  it('shows a failure until the next load or a change, never an aborted one, and loads nothing for a null key', async () => {
    let fail = true;
    const { result } = renderHook(() => useCachedResource('f', () => (fail ? Promise.reject(new Error('down')) : Promise.resolve('up'))));
    await waitFor(() => expect(result.current.error).toBeInstanceOf(Error));
    act(() => result.current.mutate(() => 'edited'));
    expect(result.current).toMatchObject({ data: 'edited', error: null });
    expect(resourceCache.get('f')).toBe('edited');
    fail = false;
    act(() => result.current.reload());
    expect(result.current).toMatchObject({ data: 'edited', error: null, loading: true });
    await waitFor(() => expect(result.current.data).toBe('up'));

    const load = manual<string>();
    const left = renderHook(() => useCachedResource('gone', load.loader));
    left.unmount();
    expect(load.last().signal.aborted).toBe(true);
    load.last().reject(new DOMException('aborted', 'AbortError'));

    const none = renderHook(() => useCachedResource(null, () => Promise.resolve('never')));
    expect(none.result.current).toMatchObject({ data: undefined, loading: false, error: null });
  });

  it.each([
    { answer: 'an answer', settle: (load: ReturnType<typeof manual<string>>) => load.last().resolve('the old account’s') },
    { answer: 'a failure', settle: (load: ReturnType<typeof manual<string>>) => load.last().reject(new Error('the old account’s')) },
  ])('$answer that comes after the session it was asked in has ended is kept and shown nowhere, nor is a change made then kept', async ({ settle }) => {
    const load = manual<string>();
    const { result } = renderHook(() => useCachedResource('s', load.loader));
    resetSessionState();
    await act(async () => settle(load));
    expect(result.current).toMatchObject({ data: undefined, error: null, loading: true });
    expect(resourceCache.get('s')).toBeUndefined();
    act(() => result.current.mutate(() => 'changed'));
    expect(result.current.data).toBe('changed');
    expect(resourceCache.get('s')).toBeUndefined();
    // What the next session asks for is kept.
    act(() => result.current.reload());
    await act(async () => load.last().resolve('the next account’s'));
    expect(result.current).toMatchObject({ data: 'the next account’s', loading: false });
    expect(resourceCache.get('s')).toBe('the next account’s');
  });
});
