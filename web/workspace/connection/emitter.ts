/**
 * A set of listeners of one kind. Listeners run in the order they subscribed,
 * on a copy of the set; one that throws is logged and the others still run.
 */
export class WorkspaceEmitter<A extends unknown[]> {
  private listeners = new Set<(...args: A) => void>();

  on(listener: (...args: A) => void): () => void {
    // Each subscription is its own entry, so subscribing one function twice needs two unsubscribes.
    const entry = (...args: A) => listener(...args);
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  emit(...args: A): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(...args);
      } catch (error) {
        console.error('workspace-web: listener failed', error);
      }
    }
  }

  clear(): void {
    this.listeners.clear();
  }

  get size(): number {
    return this.listeners.size;
  }
}
