// Coalesces transcript changes into publications: at once when forced or
// when the interval is 0 or less, on the next animation frame for intervals up
// to 16 ms, else after the interval.

export const FRAME_INTERVAL_MS = 16;

export class Publisher {
  private cancelPending: (() => void) | null = null;

  constructor(
    private readonly intervalMs: number,
    private readonly publish: () => void,
  ) {}

  schedule(force = false): void {
    if (force || this.intervalMs <= 0) {
      this.cancel();
      this.publish();
      return;
    }
    if (this.cancelPending) return;
    const fire = () => {
      this.cancelPending = null;
      this.publish();
    };
    if (this.intervalMs <= FRAME_INTERVAL_MS && typeof globalThis.requestAnimationFrame === 'function') {
      const frame = globalThis.requestAnimationFrame(fire);
      this.cancelPending = () => globalThis.cancelAnimationFrame(frame);
      return;
    }
    const timer = setTimeout(fire, Math.max(this.intervalMs, 1));
    this.cancelPending = () => clearTimeout(timer);
  }

  /** Publishes now what is pending, if anything. */
  flush(): void {
    if (!this.cancelPending) return;
    this.cancel();
    this.publish();
  }

  cancel(): void {
    this.cancelPending?.();
    this.cancelPending = null;
  }
}
