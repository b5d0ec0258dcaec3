// One call to the local agent runtime over a short-lived connection: open with the folder, make
// the call, dispose and close in every case. The runtime's error records come back as errors
// carrying their name, code and message.
import { localRuntimeHost, type LocalRuntimePort } from '../../shell';

export class LocalRuntimeError extends Error {
  code: string;
  constructor(record: { name?: unknown; message?: unknown; code?: unknown }) {
    super(typeof record.message === 'string' ? record.message : 'The local runtime failed');
    this.name = typeof record.name === 'string' ? record.name : 'VantorelleError';
    this.code = typeof record.code === 'string' ? record.code : 'internal_error';
  }
}

export const NOT_AVAILABLE = 'Local tasks are not available in this app.';
const STOPPED = 'The local runtime stopped';

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

function connection(port: LocalRuntimePort) {
  const pending = new Map<number, Pending>();
  let nextId = 1;
  const failAll = (error: Error) => {
    for (const p of pending.values()) p.reject(error);
    pending.clear();
  };
  const offLine = port.onLine((line) => {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    const m = message as { t?: unknown; id?: unknown; value?: unknown; error?: unknown };
    if (m.t === 'exit') return failAll(new Error(STOPPED));
    if (typeof m.id !== 'number') return;
    const p = pending.get(m.id);
    if (!p) return;
    if (m.t === 'result' || m.t === 'end') {
      pending.delete(m.id);
      p.resolve(m.value);
    } else if (m.t === 'error') {
      pending.delete(m.id);
      p.reject(new LocalRuntimeError(typeof m.error === 'object' && m.error !== null ? m.error : {}));
    }
  });
  const offError = port.onError((error) => failAll(error));
  return {
    request(message: Record<string, unknown>): Promise<unknown> {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        port.send(JSON.stringify({ ...message, id }));
      });
    },
    close() {
      offLine();
      offError();
      failAll(new Error(STOPPED));
      port.close();
    },
  };
}

export type LocalCall = <T>(method: string, args: unknown[]) => Promise<T>;

/**
 * Opens the runtime on `cwd` and hands `work` a caller on that one connection, for calls that
 * belong together (a sign-in's begin, complete and cancel reach the same runtime process); the
 * handle is disposed and the connection closed in every case.
 */
export async function withLocalRuntime<T>(cwd: string, work: (call: LocalCall) => Promise<T>): Promise<T> {
  const host = localRuntimeHost();
  if (!host) throw new Error(NOT_AVAILABLE);
  const link = connection(host.openPort());
  try {
    const opened = (await link.request({ t: 'open', init: { local: { cwd } } })) as { handle?: unknown } | undefined;
    const handle = opened?.handle;
    if (typeof handle !== 'string') throw new Error('The local runtime did not open');
    try {
      return await work(<R>(method: string, args: unknown[]) => link.request({ t: 'call', handle, method, args }) as Promise<R>);
    } finally {
      await link.request({ t: 'dispose', handle }).catch(() => {});
    }
  } finally {
    link.close();
  }
}

/** Opens the runtime on `cwd`, calls `method` with `args` and answers its value. */
export function callLocalRuntime<T>(cwd: string, method: string, args: unknown[]): Promise<T> {
  return withLocalRuntime(cwd, (call) => call<T>(method, args));
}
