import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useLoad, type LoadCache } from './useLoad';

function mapCache(entries: Record<string, unknown> = {}): LoadCache & { map: Map<string, unknown> } {
  const map = new Map(Object.entries(entries));
  return { map, get: <T,>(key: string) => map.get(key) as T | undefined, set: (key, value) => void map.set(key, value) };
}

describe('useLoad', () => {
  it('keeps the last answer while another key loads, without a cache', async () => {
    const { result, rerender } = renderHook(({ key }) => useLoad(key, () => Promise.resolve(`answer ${key}`)), { initialProps: { key: 'a' } });
    await waitFor(() => expect(result.current.data).toBe('answer a'));
    rerender({ key: 'b' });
    expect(result.current).toMatchObject({ data: 'answer a', loading: true });
    await waitFor(() => expect(result.current.data).toBe('answer b'));
  });

  it('with a cache shows what is kept for the key at once, then keeps the new answer', async () => {
    const cache = mapCache({ b: 'kept b' });
    let release: (value: string) => void = () => {};
    const { result, rerender } = renderHook(({ key }) => useLoad(key, () => new Promise<string>((resolve) => (release = resolve)), { cache }), { initialProps: { key: 'a' } });
    expect(result.current).toMatchObject({ data: undefined, loading: true });
    rerender({ key: 'b' });
    expect(result.current).toMatchObject({ data: 'kept b', loading: true });
    await act(async () => release('fresh b'));
    expect(result.current).toMatchObject({ data: 'fresh b', loading: false });
    expect(cache.map.get('b')).toBe('fresh b');
    act(() => result.current.set((data) => `${String(data)}!`));
    expect(cache.map.get('b')).toBe('fresh b!');
  });

  it('shows a failure until the next load, and no load for a null key', async () => {
    let fail = true;
    const { result } = renderHook(() => useLoad('k', () => (fail ? Promise.reject(new Error('down')) : Promise.resolve('up'))));
    await waitFor(() => expect(result.current.error).toBeInstanceOf(Error));
    fail = false;
    act(() => result.current.reload());
    expect(result.current).toMatchObject({ error: null, loading: true });
    await waitFor(() => expect(result.current.data).toBe('up'));
    const none = renderHook(() => useLoad(null, () => Promise.resolve('never')));
    expect(none.result.current).toMatchObject({ data: undefined, loading: false });
  });
});
