import { vi } from 'vitest';
import type { LocalWorkspaceBridge } from '../../shell';

/** A local workspace bridge whose calls are spies; `emitWatch` feeds the watch channel. */
export function fakeBridge(overrides: Partial<LocalWorkspaceBridge> = {}) {
  let watcher: ((message: unknown) => void) | null = null;
  const stopWatch = vi.fn(() => {
    watcher = null;
  });
  const bridge = {
    open: vi.fn(async (root: string) => ({ root, name: root.split('/').pop() })),
    tree: vi.fn(async (_root: string, path: string) => ({ path, entries: [], truncated: false })),
    read: vi.fn(async () => ({ text: '', etag: '"0-0"', size: 0 })),
    write: vi.fn(async () => ({ etag: '"1-1"' })),
    mkdir: vi.fn(async () => null),
    rename: vi.fn(async () => null),
    remove: vi.fn(async () => null),
    download: vi.fn(async () => new Uint8Array([1, 2, 3])),
    upload: vi.fn(async () => ({ etag: '"2-3"' })),
    watch: vi.fn(async (_root: string, callback: (message: unknown) => void) => {
      watcher = callback;
      return stopWatch;
    }),
    terminals: vi.fn(async () => []),
    openTerminal: vi.fn(async () => ({ viewId: 'v' })),
    terminalInput: vi.fn(async () => null),
    terminalResize: vi.fn(async () => null),
    terminalAck: vi.fn(async () => null),
    terminalDetach: vi.fn(async () => null),
    closeTerminal: vi.fn(async () => null),
    ...overrides,
  } satisfies LocalWorkspaceBridge;
  return {
    bridge,
    stopWatch,
    emitWatch(message: unknown) {
      watcher?.(message);
    },
  };
}
