import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { resourceCache, useCachedResource } from './resourceCache';

beforeEach(() => resourceCache.drop());

describe('the resource cache', () => {
  it('shows the cached value at once, then the loaded one; reload loads again; mutate changes both', async () => {
    resourceCache.set('home', 'cached');
    let loads = 0;
    const { result } = renderHook(() => useCachedResource('home', async () => `loaded ${++loads}`));
    expect(result.current.data).toBe('cached');
    await waitFor(() => expect(result.current.data).toBe('loaded 1'));
    act(() => result.current.reload());
    await waitFor(() => expect(result.current.data).toBe('loaded 2'));
    act(() => result.current.mutate((value) => `${value} changed`));
    expect(result.current.data).toBe('loaded 2 changed');
    expect(resourceCache.get('home')).toBe('loaded 2 changed');
  });

  it('shows an error, but not for a load the key change aborted', async () => {
    const { result, rerender } = renderHook(({ key }) => useCachedResource(key, (signal) => new Promise<string>((resolve, reject) => {
      if (key === 'broken') reject(new Error('no'));
      signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      if (key === 'fine') resolve('ok');
    })), { initialProps: { key: 'slow' } });
    rerender({ key: 'fine' });
    await waitFor(() => expect(result.current.data).toBe('ok'));
    expect(result.current.error).toBeUndefined();
    rerender({ key: 'broken' });
    await waitFor(() => expect(result.current.error).toEqual(new Error('no')));
    act(() => result.current.mutate(() => 'fixed'));
    expect(result.current).toMatchObject({ data: 'fixed', error: undefined });
  });

  it('drops every key with a prefix', () => {
    for (const key of ['components:a', 'components:b', 'home']) resourceCache.set(key, 1);
    resourceCache.drop('components:');
    expect([resourceCache.get('components:a'), resourceCache.get('components:b'), resourceCache.get('home')]).toEqual([undefined, undefined, 1]);
  });
});
