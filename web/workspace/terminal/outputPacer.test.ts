import { describe, expect, it, vi } from 'vitest';
import { OutputPacer, QUEUE_LIMIT, SLICE_BYTES } from './outputPacer';

/** An emulator that parses a slice when the test says so, or at once when `sync`. */
function emulator(sync = false) {
  const slices: Uint8Array[] = [];
  const parsed: (() => void)[] = [];
  const target = {
    write: vi.fn((data: Uint8Array, done: () => void) => {
      slices.push(data);
      if (sync) done();
      else parsed.push(done);
    }),
  };
  return {
    target,
    slices,
    /** Parses the oldest slice not yet parsed. */
    parse() {
      const done = parsed.shift();
      if (!done) throw new Error('no slice waits');
      done();
    },
    get waitingSlices() {
      return parsed.length;
    },
  };
}

const bytes = (n: number, fill = 1) => new Uint8Array(n).fill(fill);
const sizes = (list: Uint8Array[]) => list.map((b) => b.byteLength);

describe('OutputPacer: slices', () => {
  it('hands output that arrives while the emulator is idle over at once, as it is', () => {
    const e = emulator();
    const pacer = new OutputPacer(e.target);
    const echo = bytes(1);
    pacer.push(echo, () => {});
    expect(e.slices).toEqual([echo]);
    expect(e.slices[0]?.buffer).toBe(echo.buffer);
  });

  it.each([
    { name: 'small messages that arrived meanwhile are joined', messages: [100, 4000, 4000, 300], slices: [100, 8300] },
    { name: 'a large message is cut', messages: [40 * 1024], slices: [SLICE_BYTES, SLICE_BYTES, 8 * 1024] },
    { name: 'a slice takes from a message and the next', messages: [10, SLICE_BYTES - 5000, 6000], slices: [10, SLICE_BYTES, 1000] },
  ])('gives the emulator one slice at a time of at most 16 KiB: $name', ({ messages, slices }) => {
    const e = emulator();
    const pacer = new OutputPacer(e.target);
    messages.forEach((n, i) => pacer.push(bytes(n, i + 1), () => {}));
    while (e.waitingSlices > 0) {
      expect(e.waitingSlices).toBe(1);
      e.parse();
    }
    expect(sizes(e.slices)).toEqual(slices);
  });

  it('keeps the bytes and their order across joins and cuts', () => {
    const e = emulator(true);
    const pacer = new OutputPacer(e.target);
    const sent: number[] = [];
    for (const n of [3, SLICE_BYTES * 2 + 7, 1, 500]) {
      const message = Uint8Array.from({ length: n }, (_, i) => (sent.length + i) % 251);
      sent.push(...message);
      pacer.push(message, () => {});
    }
    expect(e.slices.flatMap((slice) => [...slice])).toEqual(sent);
  });

  it('goes on from the emulator\'s callback when it parses at once (after typing)', () => {
    const e = emulator(true);
    const pacer = new OutputPacer(e.target);
    pacer.push(bytes(3 * SLICE_BYTES), () => {});
    expect(sizes(e.slices)).toEqual([SLICE_BYTES, SLICE_BYTES, SLICE_BYTES]);
    expect(pacer.waiting).toBe(0);
  });
});

describe('OutputPacer: consumption', () => {
  it('counts output consumed as it arrives while at most 1 MiB waits, then as the emulator parses', () => {
    const e = emulator();
    const pacer = new OutputPacer(e.target);
    const done: string[] = [];
    pacer.push(bytes(QUEUE_LIMIT - 10), () => done.push('a'));
    pacer.push(bytes(10), () => done.push('b'));
    pacer.push(bytes(SLICE_BYTES), () => done.push('c'));
    pacer.push(bytes(1), () => done.push('d'));
    expect(done).toEqual(['a', 'b']);
    e.parse();
    // One slice parsed: "c" fits now, "d" one byte later.
    expect(done).toEqual(['a', 'b', 'c']);
    e.parse();
    expect(done).toEqual(['a', 'b', 'c', 'd']);
  });

  it('an empty message counts at once, and a throwing `done` stops nothing', () => {
    const e = emulator();
    const pacer = new OutputPacer(e.target);
    const done = vi.fn();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    pacer.push(bytes(0), () => {
      throw new Error('gone');
    });
    pacer.push(bytes(5), done);
    expect(done).toHaveBeenCalledOnce();
    expect(errors).toHaveBeenCalledWith('workspace-web: listener failed', expect.any(Error));
    errors.mockRestore();
  });

  it('gives nothing more to the emulator or a `done` once disposed', () => {
    const e = emulator();
    const pacer = new OutputPacer(e.target);
    pacer.push(bytes(QUEUE_LIMIT), () => {});
    const late = vi.fn();
    pacer.push(bytes(SLICE_BYTES), late);
    pacer.dispose();
    e.parse();
    pacer.push(bytes(1), late);
    expect(e.slices).toHaveLength(1);
    expect(late).not.toHaveBeenCalled();
  });

  it('reports the time spent with nothing to hand over, and the most that waited', () => {
    let now = 0;
    const e = emulator();
    const pacer = new OutputPacer(e.target, () => now);
    pacer.takeStats();
    now = 40;
    pacer.push(bytes(100), () => {});
    pacer.push(bytes(200), () => {});
    now = 50;
    e.parse();
    e.parse();
    now = 70;
    expect(pacer.takeStats()).toEqual({ idleMs: 60, peakQueued: 300 });
  });
});
