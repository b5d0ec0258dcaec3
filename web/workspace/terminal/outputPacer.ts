/** Where a pacer's output goes: the emulator, which calls `parsed` once it has taken a slice in. */
export interface PacerTarget {
  write(data: Uint8Array, parsed: () => void): void;
}

/** Output is handed to the emulator in slices of at most this many bytes. */
export const SLICE_BYTES = 16 * 1024;
/**
 * Output that waits here for the emulator counts as consumed (and so is acknowledged) while
 * there is at most this much of it; past that, a message counts once enough has been parsed.
 */
export const QUEUE_LIMIT = 1024 * 1024;

interface Queued {
  bytes: Uint8Array;
  /** Bytes of `bytes` already handed to the emulator. */
  offset: number;
}

interface Consumer {
  /** The running total of pushed bytes at the end of its message. */
  end: number;
  done: () => void;
}

export interface PacerStats {
  /** Time without anything to hand the emulator while waiting for output, in ms. */
  idleMs: number;
  /** The most output that waited here at once, in bytes. */
  peakQueued: number;
}

/**
 * Hands a terminal's output to its emulator in slices small enough to be parsed within a frame:
 * many small messages are joined into one slice, a large one (an attach's backlog) is cut. The
 * emulator parses a slice, calls back, and the next slice goes in from that callback, so it keeps
 * parsing in its own time-sliced loop, yielding to the renderer between frames, and never holds
 * more than one slice. Output that arrives while the emulator is idle (a keystroke's echo) goes in
 * at once, without waiting for anything.
 *
 * A message's `done` (which acknowledges it to the terminal) is called as soon as it is queued,
 * while at most QUEUE_LIMIT bytes wait here, so the terminal keeps sending while the emulator
 * parses; beyond that, once the emulator has parsed enough. What waits here stays bounded.
 */
export class OutputPacer {
  readonly #target: PacerTarget;
  readonly #now: () => number;
  readonly #queue: Queued[] = [];
  readonly #consumers: Consumer[] = [];
  #pushed = 0;
  #handedOver = 0;
  #parsed = 0;
  #writing = false;
  #disposed = false;
  #idleSince: number | null;
  #stats: PacerStats = { idleMs: 0, peakQueued: 0 };

  constructor(target: PacerTarget, now: () => number = () => performance.now()) {
    this.#target = target;
    this.#now = now;
    this.#idleSince = now();
  }

  /** Output to show; `done` once it counts as consumed. */
  push(bytes: Uint8Array, done: () => void): void {
    if (this.#disposed) return;
    if (bytes.byteLength > 0) this.#queue.push({ bytes, offset: 0 });
    this.#pushed += bytes.byteLength;
    this.#consumers.push({ end: this.#pushed, done });
    this.#stats.peakQueued = Math.max(this.#stats.peakQueued, this.#pushed - this.#parsed);
    this.#release();
    if (!this.#writing) this.#next();
  }

  /** Bytes not yet parsed by the emulator. */
  get waiting(): number {
    return this.#pushed - this.#parsed;
  }

  /** Figures since the last call (for measurements). */
  takeStats(): PacerStats {
    const stats = this.#stats;
    if (this.#idleSince !== null) {
      const now = this.#now();
      stats.idleMs += now - this.#idleSince;
      this.#idleSince = now;
    }
    this.#stats = { idleMs: 0, peakQueued: this.#pushed - this.#parsed };
    return stats;
  }

  /** Drops what waits; nothing more reaches the emulator or a `done`. */
  dispose(): void {
    this.#disposed = true;
    this.#queue.length = 0;
    this.#consumers.length = 0;
  }

  #next(): void {
    const slice = this.#slice();
    if (!slice) {
      this.#idleSince ??= this.#now();
      return;
    }
    if (this.#idleSince !== null) {
      this.#stats.idleMs += this.#now() - this.#idleSince;
      this.#idleSince = null;
    }
    this.#writing = true;
    this.#handedOver += slice.byteLength;
    this.#target.write(slice, () => {
      if (this.#disposed) return;
      this.#writing = false;
      this.#parsed += slice.byteLength;
      this.#release();
      this.#next();
    });
  }

  /** The next slice: the front of the queue up to SLICE_BYTES, joined from several messages if need be. */
  #slice(): Uint8Array | null {
    const first = this.#queue[0];
    if (!first) return null;
    const firstLeft = first.bytes.byteLength - first.offset;
    if (firstLeft >= SLICE_BYTES || this.#queue.length === 1) {
      const size = Math.min(firstLeft, SLICE_BYTES);
      const piece = first.bytes.subarray(first.offset, first.offset + size);
      this.#advance(size);
      return piece;
    }
    const size = Math.min(SLICE_BYTES, this.#pushed - this.#handedOver);
    const joined = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const head = this.#queue[0] as Queued;
      const take = Math.min(size - filled, head.bytes.byteLength - head.offset);
      joined.set(head.bytes.subarray(head.offset, head.offset + take), filled);
      filled += take;
      this.#advance(take);
    }
    return joined;
  }

  #advance(size: number): void {
    const head = this.#queue[0] as Queued;
    head.offset += size;
    if (head.offset >= head.bytes.byteLength) this.#queue.shift();
  }

  /** Calls, in order, the `done` of every message that now counts as consumed. */
  #release(): void {
    while (this.#consumers.length > 0) {
      const consumer = this.#consumers[0] as Consumer;
      if (consumer.end > this.#parsed + QUEUE_LIMIT) return;
      this.#consumers.shift();
      try {
        consumer.done();
      } catch (error) {
        console.error('workspace-web: listener failed', error);
      }
    }
  }
}
