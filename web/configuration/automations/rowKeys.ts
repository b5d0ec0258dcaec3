// Triggers and conditions have no id of their own, and a row that keeps typed text or a mode of
// its own must stay with its item when one above it is removed. Each item gets a key on this page
// only, held beside it: the definition, what is sent and what is exported never carry one.
const keys = new WeakMap<object, number>();
let last = 0;

/** The item's key in its list: given on first sight, kept by the changed copies that replace it. */
export function rowKey(item: object): number {
  let key = keys.get(item);
  if (key === undefined) {
    key = ++last;
    keys.set(item, key);
  }
  return key;
}

/** `next` is `previous` changed: it takes its place in the list, and its key. */
export function changedRow<T extends object>(previous: T | undefined, next: T): T {
  if (previous !== undefined && previous !== next) keys.set(next, rowKey(previous));
  return next;
}
