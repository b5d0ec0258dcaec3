/** Unsubscribes the listener it was returned for. */
export type Unsubscribe = () => void;

/**
 * A set of listeners of one kind. Listeners run in the order they subscribed,
 * over a copy of the set, so one that unsubscribes (or subscribes another)
 * while being called does not disturb the others; one that throws is reported
 * on the console and the rest still run.
 */
export class Emitter<T> {
  readonly #listeners = new Set<(value: T) => void>();

  on(listener: (value: T) => void): Unsubscribe {
    // A wrapper, so one function subscribed twice is called twice.
    const entry = (value: T) => listener(value);
    this.#listeners.add(entry);
    return () => {
      this.#listeners.delete(entry);
    };
  }

  emit(value: T): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener(value);
      } catch (error) {
        console.error('workspace-web: listener failed', error);
      }
    }
  }

  get size(): number {
    return this.#listeners.size;
  }

  clear(): void {
    this.#listeners.clear();
  }
}
