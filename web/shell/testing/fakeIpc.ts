import { vi } from 'vitest';
import type { VantorelleIpc } from '../../framework';

type Handler = (args: unknown, options?: unknown) => unknown;

/**
 * A stand-in for the transport the host injects. Commands answer through
 * `handlers` (a thrown value or a rejected promise becomes the host's error),
 * and `emit` delivers channel messages in order.
 */
export function installFakeIpc(handlers: Record<string, Handler> = {}) {
  const channels = new Map<number, (message: unknown, index: number) => void>();
  const counters = new Map<number, number>();
  let nextChannel = 1;
  const invoke = vi.fn(async (command: string, args?: unknown, options?: unknown) => {
    const handler = handlers[command];
    if (!handler) return null;
    return handler(args, options);
  });
  const ipc: VantorelleIpc = {
    invoke: invoke as VantorelleIpc['invoke'],
    registerChannel(callback) {
      const id = nextChannel++;
      channels.set(id, callback);
      return id;
    },
    unregisterChannel(id) {
      channels.delete(id);
    },
  };
  (window as unknown as { __VANTORELLE_IPC__?: VantorelleIpc }).__VANTORELLE_IPC__ = ipc;
  return {
    ipc,
    invoke,
    handlers,
    channels,
    /** The channel id in a serialised Channel argument. */
    channelId(value: unknown): number {
      const text = typeof value === 'string' ? value : JSON.parse(JSON.stringify(value)) as string;
      return Number(text.replace('__CHANNEL__:', ''));
    },
    emit(id: number, message: unknown) {
      const index = counters.get(id) ?? 0;
      counters.set(id, index + 1);
      channels.get(id)?.(message, index);
    },
    calls(command: string) {
      return invoke.mock.calls.filter((call) => call[0] === command).map((call) => call[1] as Record<string, unknown>);
    },
    uninstall() {
      delete (window as unknown as { __VANTORELLE_IPC__?: VantorelleIpc }).__VANTORELLE_IPC__;
    },
  };
}

export type FakeIpc = ReturnType<typeof installFakeIpc>;

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
