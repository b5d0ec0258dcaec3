import { describe, expect, it, vi } from 'vitest';
import { onOtherPageStorage, pageStorage, type StorageChange } from './storage';

const refusing = (error: unknown): Storage =>
  ({
    length: 1,
    key: () => 'a',
    getItem: () => 'kept',
    setItem: () => {
      throw error;
    },
    removeItem: () => {},
    clear: () => {},
  }) as Storage;

describe('the page storage', () => {
  it.each([
    ['a full storage', () => refusing(new DOMException('full', 'QuotaExceededError'))],
    ['no storage at all', () => null],
    ['a storage that cannot be reached', () => {
      throw new DOMException('denied', 'SecurityError');
    }],
  ])('reports a write refused by %s, once a key until a write of it succeeds', (what, storage) => {
    const key = `refused by ${what}`;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = pageStorage(storage);
    expect(store.write(key, 'x')).toBe(false);
    expect(store.write(key, 'y')).toBe(false);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]?.[0]).toBe(`The page's storage refused to keep ${key}`);
    store.remove(key);
    warn.mockClear();
    expect(pageStorage(() => window.localStorage).write(key, 'z')).toBe(true);
    expect(store.write(key, 'w')).toBe(false);
    expect(warn).toHaveBeenCalledTimes(1);
    window.localStorage.clear();
  });

  it('reads what it can and lists keys by prefix', () => {
    window.localStorage.setItem('p:a', '1');
    window.localStorage.setItem('q:b', '2');
    const store = pageStorage();
    expect([store.read('p:a'), store.read('missing')]).toEqual(['1', null]);
    expect(store.keys('p:')).toEqual(['p:a']);
    expect(pageStorage(() => null).read('p:a')).toBeNull();
    window.localStorage.clear();
  });

  it("hears other pages' changes of the local storage, not of the session storage", () => {
    const heard: StorageChange[] = [];
    const stop = onOtherPageStorage((change) => heard.push(change));
    window.dispatchEvent(new StorageEvent('storage', { key: 'k', newValue: 'new', oldValue: 'old', storageArea: window.localStorage }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'k', newValue: 'x', storageArea: window.sessionStorage }));
    stop();
    window.dispatchEvent(new StorageEvent('storage', { key: 'k', newValue: 'later', storageArea: window.localStorage }));
    expect(heard).toEqual([{ key: 'k', value: 'new', previous: 'old' }]);
  });
});
