import { listen } from '../framework';

/**
 * Subscribes to a host event. The returned function stops delivery at once
 * (payloads already queued are dropped) and removes the host listener as soon
 * as its registration has completed, even if that happens later.
 */
export function subscribeHostEvent<T>(event: string, callback: (payload: T) => void): () => void {
  let live = true;
  let unlisten: (() => Promise<void>) | undefined;
  const remove = () => {
    unlisten?.().catch(() => {});
  };
  listen<T>(event, (message) => {
    if (live) callback(message.payload);
  }).then(
    (fn) => {
      unlisten = fn;
      if (!live) remove();
    },
    () => {},
  );
  return () => {
    if (!live) return;
    live = false;
    if (unlisten) remove();
  };
}
