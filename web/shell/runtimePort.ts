// The agent client's runtime port over the host's local runtime commands.
import type { RuntimePort } from '../client';
import { Channel, invoke } from '../framework';
import { nativeCommands } from './commands';
import { idSource, toError } from './text';

export const PORT_CLOSED = 'The local runtime port is closed';

const nextPortId = idSource('local');

/** A runtime port with the id the host knows its session by. */
export function createLocalRuntimePort(): RuntimePort & { readonly id: string } {
  const id = nextPortId();
  const lines = new Set<(line: string) => void>();
  const errors = new Set<(error: Error) => void>();
  const report = (error: unknown) => {
    const value = toError(error);
    for (const listener of [...errors]) listener(value);
  };

  const channel = new Channel<unknown>();
  channel.onmessage = (message) => {
    const line = typeof message === 'string' ? message : JSON.stringify(message);
    for (const listener of [...lines]) listener(line);
  };

  const opened = invoke<unknown>(nativeCommands.localRuntimeOpen, { id, onMessage: channel });
  // Sends chain after the open and after each other, so lines keep their order.
  let chain: Promise<unknown> = opened.catch((error: unknown) => {
    report(error);
  });
  let closed = false;

  return {
    id,
    send(line) {
      if (closed) {
        report(new Error(PORT_CLOSED));
        return;
      }
      chain = chain.then(() => invoke<unknown>(nativeCommands.localRuntimeSend, { id, line })).catch(report);
    },
    onLine(listener) {
      lines.add(listener);
      return () => lines.delete(listener);
    },
    onError(listener) {
      errors.add(listener);
      return () => errors.delete(listener);
    },
    close() {
      if (closed) return;
      closed = true;
      const closeHost = () => invoke<unknown>(nativeCommands.localRuntimeClose, { id }).catch(() => {});
      opened.then(closeHost, closeHost).finally(() => {
        channel.close();
      });
    },
  };
}
