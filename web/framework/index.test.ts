import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, hostConfig, invoke, isDesktop, listen, setTheme, type InvokeArgs, type InvokeOptions, type VantorelleIpc } from './index';

type Globals = { __VANTORELLE_IPC__?: VantorelleIpc; __VANTORELLE_CONFIG__?: unknown };
const globals = window as unknown as Globals;

// Stands in for the injected transport: records calls, answers commands from
// a table and lets a test push channel messages as the poll loop would.
class FakeIpc implements VantorelleIpc {
  calls: { command: string; args: InvokeArgs | undefined; options: InvokeOptions | undefined; json: string | undefined }[] = [];
  answers = new Map<string, () => Promise<unknown>>();
  channels = new Map<number, (message: unknown, index: number) => void>();
  unregistered: number[] = [];
  #nextId = 1;

  invoke(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown> {
    const json = args && !(args instanceof Uint8Array) && !(args instanceof ArrayBuffer) ? JSON.stringify(args) : undefined;
    this.calls.push({ command, args, options, json });
    const answer = this.answers.get(command);
    return answer ? answer() : Promise.resolve(null);
  }

  registerChannel(callback: (message: unknown, index: number) => void): number {
    const id = this.#nextId++;
    this.channels.set(id, callback);
    return id;
  }

  unregisterChannel(id: number): void {
    this.unregistered.push(id);
    this.channels.delete(id);
  }

  push(id: number, ...messages: [unknown, number][]): void {
    for (const [message, index] of messages) this.channels.get(id)?.(message, index);
  }
}

let ipc: FakeIpc;

beforeEach(() => {
  ipc = new FakeIpc();
  globals.__VANTORELLE_IPC__ = ipc;
});

afterEach(() => {
  delete globals.__VANTORELLE_IPC__;
  delete globals.__VANTORELLE_CONFIG__;
});

describe('without the transport', () => {
  beforeEach(() => {
    delete globals.__VANTORELLE_IPC__;
  });

  it.each([
    ['invoke', () => invoke('update_pending')],
    ['listen', () => listen('menu', () => undefined)],
    ['setTheme', () => setTheme('dark')],
  ])('%s rejects with a clear error', async (_name, call) => {
    await expect(call()).rejects.toThrow(new Error('Vantorelle desktop bridge is not available'));
  });

  it('isDesktop is false and a Channel cannot be made', () => {
    expect(isDesktop()).toBe(false);
    expect(() => new Channel()).toThrow('Vantorelle desktop bridge is not available');
  });
});

describe('invoke', () => {
  it.each<{ name: string; args: InvokeArgs | undefined; options: InvokeOptions | undefined }>([
    { name: 'no arguments', args: undefined, options: undefined },
    { name: 'a JSON object', args: { path: '/tmp', depth: 2 }, options: undefined },
    { name: 'raw bytes with headers', args: new Uint8Array([0, 1, 255]), options: { headers: { 'X-File-Name': 'a.bin' } } },
    { name: 'an ArrayBuffer', args: new Uint8Array([7, 8]).buffer, options: { headers: {} } },
  ])('hands $name to the transport untouched', async ({ args, options }) => {
    ipc.answers.set('upload', () => Promise.resolve(new Uint8Array([42])));
    await expect(invoke('upload', args, options)).resolves.toEqual(new Uint8Array([42]));
    expect(ipc.calls).toHaveLength(1);
    expect(ipc.calls[0]?.command).toBe('upload');
    expect(ipc.calls[0]?.args).toBe(args);
    expect(ipc.calls[0]?.options).toBe(options);
  });

  it.each([
    ['a string', 'Command nope not found'],
    ['an object', { kind: 'auth', message: 'signed out' }],
  ])('passes on a host rejection that is %s unchanged', async (_name, error) => {
    ipc.answers.set('nope', () => Promise.reject(error));
    await expect(invoke('nope')).rejects.toBe(error);
  });
});

describe('Channel', () => {
  it('serialises as its id and registers once per instance', () => {
    const a = new Channel();
    const b = new Channel();
    expect(a.id).not.toBe(b.id);
    expect(a.toJSON()).toBe(`__CHANNEL__:${String(a.id)}`);
    expect(JSON.stringify({ onEvent: b })).toBe(`{"onEvent":"__CHANNEL__:${String(b.id)}"}`);
    expect(ipc.channels.size).toBe(2);
  });

  it('queues messages until onmessage is set, then keeps delivering in order', () => {
    const channel = new Channel<string>();
    ipc.push(channel.id, ['a', 0], ['b', 1]);
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m);
    expect(seen).toEqual(['a', 'b']);
    ipc.push(channel.id, ['c', 2]);
    expect(seen).toEqual(['a', 'b', 'c']);
  });

  it.each([
    { name: 'in order', arrivals: [0, 1, 2, 3], handlerAfter: 0 },
    { name: 'out of order', arrivals: [2, 0, 3, 1], handlerAfter: 0 },
    { name: 'out of order, handler set midway', arrivals: [1, 0, 3, 2], handlerAfter: 2 },
    { name: 'with a duplicate', arrivals: [0, 1, 1, 2, 0, 3], handlerAfter: 3 },
  ])('delivers by index: $name', ({ arrivals, handlerAfter }) => {
    const channel = new Channel<number>();
    const seen: number[] = [];
    arrivals.forEach((index, i) => {
      if (i === handlerAfter) channel.onmessage = (m) => seen.push(m);
      ipc.push(channel.id, [index * 10, index]);
    });
    expect(seen).toEqual([0, 10, 20, 30]);
  });

  it('passes bytes through as Uint8Array', () => {
    const channel = new Channel<Uint8Array>();
    const seen: Uint8Array[] = [];
    channel.onmessage = (m) => seen.push(m);
    const bytes = new Uint8Array([1, 2, 3]);
    ipc.push(channel.id, [bytes, 0]);
    expect(seen[0]).toBe(bytes);
  });

  it('keeps delivering after a handler throws', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const channel = new Channel<number>();
    const seen: number[] = [];
    channel.onmessage = (m) => {
      seen.push(m);
      if (m === 1) throw new Error('boom');
    };
    ipc.push(channel.id, [1, 0], [2, 1]);
    expect(seen).toEqual([1, 2]);
    expect(errors).toHaveBeenCalledOnce();
  });

  it('close unregisters once and drops queued and later messages', () => {
    const channel = new Channel<number>();
    const callback = ipc.channels.get(channel.id);
    callback?.(0, 0);
    channel.close();
    channel.close();
    callback?.(1, 1);
    const seen: number[] = [];
    channel.onmessage = (m) => seen.push(m);
    expect(seen).toEqual([]);
    expect(ipc.unregistered).toEqual([channel.id]);
  });
});

describe('listen', () => {
  beforeEach(() => {
    ipc.answers.set('plugin:event|listen', () => Promise.resolve(17));
  });

  it('subscribes with the channel and delivers events to the handler', async () => {
    const seen: unknown[] = [];
    await listen<{ n: number }>('workspace-changed', (e) => seen.push(e));
    const [call] = ipc.calls;
    const channelId = [...ipc.channels.keys()][0] ?? -1;
    expect(call?.command).toBe('plugin:event|listen');
    expect(call?.json).toBe(`{"event":"workspace-changed","handler":"__CHANNEL__:${String(channelId)}"}`);

    const message = { event: 'workspace-changed', id: 17, payload: { n: 1 } };
    ipc.push(channelId, [message, 0]);
    expect(seen).toEqual([message]);
  });

  it('unlisten closes the channel, unsubscribes once and is idempotent', async () => {
    const handler = vi.fn();
    const unlisten = await listen('menu', handler);
    const channelId = [...ipc.channels.keys()][0] ?? -1;
    const callback = ipc.channels.get(channelId);

    const first = unlisten();
    const second = unlisten();
    expect(second).toBe(first);
    await Promise.all([first, second, unlisten()]);

    const unlistens = ipc.calls.filter((c) => c.command === 'plugin:event|unlisten');
    expect(unlistens.map((c) => c.args)).toEqual([{ event: 'menu', eventId: 17 }]);
    expect(ipc.unregistered).toEqual([channelId]);
    callback?.({ event: 'menu', id: 17, payload: null }, 0);
    expect(handler).not.toHaveBeenCalled();
  });

  it.each([
    ['the host refuses', () => Promise.reject('Command plugin:event|listen not allowed by ACL'), 'Command plugin:event|listen not allowed by ACL'],
    ['the answer is not an event id', () => Promise.resolve('17'), /instead of an event id/],
  ])('rejects and closes its channel when %s', async (_name, answer, expected) => {
    ipc.answers.set('plugin:event|listen', answer);
    const outcome = listen('menu', () => undefined);
    if (typeof expected === 'string') await expect(outcome).rejects.toBe(expected);
    else await expect(outcome).rejects.toThrow(expected);
    expect(ipc.channels.size).toBe(0);
    expect(ipc.unregistered).toHaveLength(1);
  });
});

describe('setTheme', () => {
  it.each(['light', 'dark', null] as const)('sends %s as the value', async (theme) => {
    await setTheme(theme);
    expect(ipc.calls.map((c) => [c.command, c.args])).toEqual([['plugin:window|set_theme', { value: theme }]]);
  });
});

describe('host configuration', () => {
  it.each([
    ['absent', undefined, null],
    ['not an object', 'dev', null],
    ['an array', [], null],
    ['an object', { environment: 'dev' }, { environment: 'dev' }],
  ])('is read when %s', (_name, injected, expected) => {
    if (injected !== undefined) globals.__VANTORELLE_CONFIG__ = injected;
    expect(hostConfig()).toEqual(expected);
  });

  it('isDesktop follows the transport', () => {
    expect(isDesktop()).toBe(true);
  });
});
