import { vi } from 'vitest';
import type { OpenTerminalOptions, TerminalOpenResult } from '../../shell';
import type { LocalTerminalBridge } from './localTerminalConnection';

interface PendingOpen {
  options: OpenTerminalOptions;
  onData: (bytes: Uint8Array) => void;
  onExit: (code: number | null) => void;
  resolve(result: TerminalOpenResult): void;
  reject(error: unknown): void;
}

/** A stand-in for the desktop bridge's terminal calls; opens wait until the test answers them. */
export function fakeTerminalBridge() {
  const opens: PendingOpen[] = [];
  const bridge = {
    openTerminal: vi.fn(
      (_root: string, options: OpenTerminalOptions, onData: PendingOpen['onData'], onExit: PendingOpen['onExit']) =>
        new Promise<TerminalOpenResult>((resolve, reject) => {
          opens.push({ options, onData, onExit, resolve, reject });
        }),
    ),
    terminalInput: vi.fn<LocalTerminalBridge['terminalInput']>(async () => null),
    terminalResize: vi.fn<LocalTerminalBridge['terminalResize']>(async () => null),
    terminalAck: vi.fn<LocalTerminalBridge['terminalAck']>(async () => null),
    terminalDetach: vi.fn<LocalTerminalBridge['terminalDetach']>(async () => null),
  } satisfies LocalTerminalBridge;
  return {
    bridge,
    opens,
    /** The latest open call. */
    get last(): PendingOpen {
      const open = opens.at(-1);
      if (!open) throw new Error('no open call yet');
      return open;
    },
  };
}

/** Lets queued promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
