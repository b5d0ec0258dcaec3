import type { AxiosInstance } from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cacheKey, createCachedGet, CACHE_LIMIT } from './cachedGet';

let get: ReturnType<typeof vi.fn>;
let cachedGet: ReturnType<typeof createCachedGet>;
let answers: Map<string, (value: unknown) => void>;

beforeEach(() => {
  vi.useFakeTimers();
  answers = new Map();
  get = vi.fn((url: string) => new Promise((resolve) => answers.set(url, (data) => resolve({ data }))));
  cachedGet = createCachedGet(() => ({ get }) as unknown as AxiosInstance);
});
afterEach(() => vi.useRealTimers());

describe('cacheKey', () => {
  it.each([
    ['/a', undefined, '/a'],
    ['/a', {}, '/a'],
    ['/a', { b: 2, a: 'x', c: true }, '/a?a=x&b=2&c=true'],
  ])('%s %j', (url, params, key) => expect(cacheKey(url, params)).toBe(key));
});

describe('cachedGet', () => {
  it('after a clear, an answer asked for before it is neither shared with a new ask nor kept', async () => {
    const before = cachedGet('/r', { ttlMs: 30_000 });
    const answerBefore = answers.get('/r');
    cachedGet.clear();
    const after = cachedGet('/r', { ttlMs: 30_000 });
    expect(get).toHaveBeenCalledTimes(2);
    answers.get('/r')?.('the next account’s');
    answerBefore?.('the first account’s');
    await expect(Promise.all([before, after])).resolves.toEqual(['the first account’s', 'the next account’s']);
    await expect(cachedGet('/r', { ttlMs: 30_000 })).resolves.toBe('the next account’s');
    expect(get).toHaveBeenCalledTimes(2);
  });

  it('shares one request between identical calls in flight', async () => {
    const a = cachedGet('/x', { params: { q: 1 } });
    const b = cachedGet('/x', { params: { q: 1 } });
    expect(get).toHaveBeenCalledTimes(1);
    answers.get('/x')?.('v');
    await expect(Promise.all([a, b])).resolves.toEqual(['v', 'v']);
    // Settled requests leave the in-flight table: without a ttl a new call goes out.
    void cachedGet('/x', { params: { q: 1 } });
    expect(get).toHaveBeenCalledTimes(2);
  });

  it('serves an unexpired value and fetches again after expiry', async () => {
    const first = cachedGet('/t', { ttlMs: 1000 });
    answers.get('/t')?.('one');
    await first;
    vi.advanceTimersByTime(999);
    await expect(cachedGet('/t', { ttlMs: 1000 })).resolves.toBe('one');
    expect(get).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    const again = cachedGet('/t', { ttlMs: 1000 });
    expect(get).toHaveBeenCalledTimes(2);
    answers.get('/t')?.('two');
    await expect(again).resolves.toBe('two');
  });

  it(`keeps at most ${String(CACHE_LIMIT)} values, dropping the oldest`, async () => {
    for (let i = 0; i <= CACHE_LIMIT; i++) {
      const pending = cachedGet(`/n${String(i)}`, { ttlMs: 60_000 });
      answers.get(`/n${String(i)}`)?.(i);
      await pending;
    }
    expect(cachedGet.size).toBe(CACHE_LIMIT);
    await expect(cachedGet('/n1', { ttlMs: 60_000 })).resolves.toBe(1);
    expect(get).toHaveBeenCalledTimes(CACHE_LIMIT + 1);
    void cachedGet('/n0', { ttlMs: 60_000 });
    expect(get).toHaveBeenCalledTimes(CACHE_LIMIT + 2);
  });

  it('an aborted caller rejects alone; the shared request goes on', async () => {
    const controller = new AbortController();
    const mine = cachedGet('/s', { signal: controller.signal });
    const theirs = cachedGet('/s');
    controller.abort();
    await expect(mine).rejects.toMatchObject({ name: 'AbortError', message: 'Request aborted' });
    answers.get('/s')?.('ok');
    await expect(theirs).resolves.toBe('ok');
  });

  it('an already aborted signal rejects at once', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(cachedGet('/s', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('a failure is not cached', async () => {
    get.mockImplementationOnce(() => Promise.reject(new Error('down')));
    await expect(cachedGet('/f', { ttlMs: 1000 })).rejects.toThrow('down');
    void cachedGet('/f', { ttlMs: 1000 });
    expect(get).toHaveBeenCalledTimes(2);
  });
});
