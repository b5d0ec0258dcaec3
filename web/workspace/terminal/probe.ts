// What a terminal screen tells about itself to scripts that drive the page (the screen tour and the
// terminal benchmark run inside the real web view): the text on screen whichever renderer draws
// it, when it was drawn, and where the time of its output goes. It reads and times; the only thing
// it changes is the emulator's picture (`write`, `useRenderer`), never the terminal behind it.
import type { Emulator, RendererKind } from './emulator';
import type { EmulatorTimes } from './meter';
import type { OutputPacer, PacerStats } from './outputPacer';

/** Output that reached the screen from its terminal. */
export interface ArrivalTimes {
  bytes: number;
  messages: number;
  /** performance.now() of the first and the last message, or null. */
  first: number | null;
  last: number | null;
  /** From the last message's arrival to the next animation frame (which draws it), once it came. */
  lastFrameWait: number | null;
}

export interface StageTimes extends EmulatorTimes {
  arrival: ArrivalTimes;
  /** How the output waited between its arrival and the emulator. */
  pacer: PacerStats;
}

export interface StageTimer {
  read(): StageTimes;
  stop(): StageTimes;
}

export interface TerminalScreenProbe {
  readonly renderer: RendererKind;
  /** Switches the renderer; false when the web view cannot draw with it. */
  useRenderer(kind: RendererKind): Promise<boolean>;
  /** The rows on screen as text, trailing blanks cut. */
  lines(): string[];
  /** The row that holds the cursor ('' when it is not on screen). */
  cursorLine(): string;
  /** After each drawing of changed rows. */
  onRender(listener: () => void): () => void;
  /** Bytes straight into the emulator, as if the terminal had sent them; `parsed` once taken in. */
  write(bytes: Uint8Array, parsed?: () => void): void;
  /** Starts timing the stages of the screen's output; `read` gives the figures so far, `stop` ends it. */
  time(): StageTimer;
}

/** The property of the screen element that holds its probe. */
export const PROBE_PROPERTY = 'terminalProbe';

export class ScreenProbe implements TerminalScreenProbe {
  readonly #emulator: Emulator;
  readonly #pacer: OutputPacer;
  #arrival: ArrivalTimes | null = null;

  constructor(emulator: Emulator, pacer: OutputPacer) {
    this.#emulator = emulator;
    this.#pacer = pacer;
  }

  get renderer(): RendererKind {
    return this.#emulator.renderer;
  }

  useRenderer(kind: RendererKind): Promise<boolean> {
    return this.#emulator.useRenderer(kind);
  }

  lines(): string[] {
    return this.#emulator.screenText().lines;
  }

  cursorLine(): string {
    const { lines, cursorRow } = this.#emulator.screenText();
    return cursorRow < 0 ? '' : (lines[cursorRow] ?? '');
  }

  onRender(listener: () => void): () => void {
    return this.#emulator.onRender(listener);
  }

  write(bytes: Uint8Array, parsed?: () => void): void {
    this.#emulator.write(bytes, parsed);
  }

  time(): StageTimer {
    const meter = this.#emulator.meter();
    const arrival: ArrivalTimes = { bytes: 0, messages: 0, first: null, last: null, lastFrameWait: null };
    this.#arrival = arrival;
    this.#pacer.takeStats();
    const pacer: PacerStats = { idleMs: 0, peakQueued: 0 };
    const read = (): StageTimes => {
      const taken = this.#pacer.takeStats();
      pacer.idleMs += taken.idleMs;
      pacer.peakQueued = Math.max(pacer.peakQueued, taken.peakQueued);
      return { ...meter.read(), arrival: { ...arrival }, pacer: { ...pacer } };
    };
    return {
      read,
      stop: () => {
        meter.stop();
        if (this.#arrival === arrival) this.#arrival = null;
        return read();
      },
    };
  }

  /** Output from the terminal has reached the screen (counted only while timing). */
  arrived(bytes: number): void {
    const arrival = this.#arrival;
    if (!arrival) return;
    const now = performance.now();
    arrival.bytes += bytes;
    arrival.messages += 1;
    arrival.first ??= now;
    arrival.last = now;
    arrival.lastFrameWait = null;
    requestAnimationFrame((frame) => {
      if (arrival.last === now) arrival.lastFrameWait = Math.max(0, frame - now);
    });
  }

  /** Puts the probe on the screen element; the returned function takes it off. */
  attach(element: HTMLElement): () => void {
    Object.defineProperty(element, PROBE_PROPERTY, { value: this, configurable: true });
    return () => {
      Reflect.deleteProperty(element, PROBE_PROPERTY);
    };
  }
}
