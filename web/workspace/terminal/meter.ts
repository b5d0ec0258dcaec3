// Timing of the emulator's own steps, for the terminal benchmark: how long its parser and its
// renderer run. The emulator offers no public hook for either, so the meter wraps the two internal
// methods that do the work while it runs and puts them back when stopped. It changes nothing of
// what they do; when the emulator's insides are not as expected it fails loudly instead of
// reporting nothing.
import type { Terminal } from '@xterm/xterm';

export interface EmulatorTimes {
  /** Bytes (or UTF-16 units for text) the parser took in, and the time it ran, in ms. */
  parsedBytes: number;
  parseMs: number;
  /** Each run of the renderer, in ms. */
  renders: number[];
}

export interface EmulatorMeter {
  read(): EmulatorTimes;
  stop(): void;
}

type Method = (...args: never[]) => unknown;
interface Patchable {
  [name: string]: unknown;
}

function wrap(owner: Patchable, name: string, around: (original: Method, args: never[]) => unknown): () => void {
  const original = owner[name];
  if (typeof original !== 'function') throw new Error(`the terminal emulator has no ${name} to time`);
  const bound = (original as Method).bind(owner);
  owner[name] = (...args: never[]) => around(bound, args);
  return () => {
    // An instance property shadowed the prototype's method: removing it restores the original.
    Reflect.deleteProperty(owner, name);
    if (owner[name] !== original) owner[name] = original;
  };
}

export function emulatorMeter(terminal: Terminal): EmulatorMeter {
  const core = (terminal as unknown as { _core?: Patchable })._core;
  const parser = core?._inputHandler as Patchable | undefined;
  const renderService = core?._renderService as Patchable | undefined;
  if (!parser || !renderService) throw new Error('the terminal emulator is not open, or its insides changed: no stage timing');
  const times: EmulatorTimes = { parsedBytes: 0, parseMs: 0, renders: [] };
  const restoreParse = wrap(parser, 'parse', (parse, args) => {
    const started = performance.now();
    try {
      return parse(...args);
    } finally {
      times.parseMs += performance.now() - started;
      const data = args[0] as unknown as { length?: number };
      times.parsedBytes += data.length ?? 0;
    }
  });
  const restoreRender = wrap(renderService, '_renderRows', (render, args) => {
    const started = performance.now();
    try {
      return render(...args);
    } finally {
      times.renders.push(performance.now() - started);
    }
  });
  return {
    read: () => ({ parsedBytes: times.parsedBytes, parseMs: times.parseMs, renders: [...times.renders] }),
    stop: () => {
      restoreParse();
      restoreRender();
    },
  };
}
