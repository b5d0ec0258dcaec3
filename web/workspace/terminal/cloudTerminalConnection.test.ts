import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TerminalHost } from '../connection/terminalViews';
import { FakeSocket } from '../testing/fakeSocket';
import { CloudTerminalConnection } from './cloudTerminalConnection';
import { settle } from './testing';

const last = () => FakeSocket.last();
const all = () => FakeSocket.instances;
const ready = (socket: FakeSocket, persistent = true, readOnly = false) => {
  socket.accept();
  socket.receive({ type: 'ready', persistent, readOnly });
};
const bytes = (socket: FakeSocket, n: number) => socket.onmessage?.(new MessageEvent('message', { data: new ArrayBuffer(n) }));
const frames = (socket: FakeSocket) =>
  socket.sent.filter((s): s is Record<string, unknown> => !ArrayBuffer.isView(s));
// Copies, since a chunk may be a view of a larger buffer.
const binaries = (socket: FakeSocket) =>
  socket.sent.filter((s): s is Uint8Array => ArrayBuffer.isView(s)).map((view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice());


function setup(random = 0.5, attachUrl?: TerminalHost['attachUrl']) {
  const forget = vi.fn();
  let ticket = 0;
  const host: TerminalHost = {
    attachUrl: attachUrl ?? (async (name, size) => `ws://bridge/t/${name}/attach?ticket=${++ticket}&cols=${size.cols}&rows=${size.rows}`),
    WebSocket: FakeSocket,
    backoff: { initialMs: 500, maxMs: 15_000 },
    pingMs: 25_000,
    random: () => random,
    forget,
  };
  const connection = new CloudTerminalConnection('2', { cols: 80, rows: 24 }, host);
  const statuses: string[] = [];
  connection.onStatus((status) => statuses.push(status));
  const exits: (number | null)[] = [];
  connection.onExit((code) => exits.push(code));
  return { connection, statuses, exits, forget, host };
}

async function opened(random = 0.5) {
  const s = setup(random);
  const connecting = s.connection.connect();
  await settle();
  ready(last());
  await connecting;
  return s;
}

beforeEach(() => {
  FakeSocket.reset();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('CloudTerminalConnection: attach', () => {
  it('opens the attach address with array-buffer frames and settles on "ready"', async () => {
    const s = setup();
    let done = false;
    const connecting = s.connection.connect().then(() => (done = true));
    await settle();
    expect(last().url).toBe('ws://bridge/t/2/attach?ticket=1&cols=80&rows=24');
    expect(last().binaryType).toBe('arraybuffer');
    expect(done).toBe(false);
    last().accept();
    last().receive({ type: 'ready', persistent: false, readOnly: true });
    await connecting;
    expect(s.connection.status).toBe('open');
    expect(s.connection.persistent).toBe(false);
    expect(s.connection.readOnly).toBe(true);
    expect(frames(last())).toEqual([{ type: 'resize', cols: 80, rows: 24 }]);
  });

  it('sends input queued before "ready" after the resize, and drops what does not fit', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    s.connection.write('ls\r');
    s.connection.write(new Uint8Array(65_536));
    await settle();
    ready(last());
    await connecting;
    expect(binaries(last()).map((b) => new TextDecoder().decode(b))).toEqual(['ls\r']);
    s.connection.write('x');
    expect(binaries(last())).toHaveLength(2);
  });

  it('ignores text that is not JSON and unknown frame types', async () => {
    const s = await opened();
    last().receive('not json {');
    last().receive({ type: 'surprise' });
    last().receive('42');
    expect(s.connection.status).toBe('open');
  });

  it('follows "readonly" frames and announces only changes', async () => {
    const s = await opened();
    const changes: boolean[] = [];
    s.connection.onReadOnly((value) => changes.push(value));
    last().receive({ type: 'readonly', value: true });
    last().receive({ type: 'readonly', value: true });
    last().receive({ type: 'readonly', value: false });
    expect(changes).toEqual([true, false]);
  });

  it('an "exit" frame ends the terminal; the close after it changes nothing', async () => {
    const s = await opened();
    last().receive({ type: 'exit', code: 7 });
    last().serverClose(1000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.connection.status).toBe('exited');
    expect(s.exits).toEqual([7]);
    expect(all()).toHaveLength(1);
  });
});

describe('CloudTerminalConnection: input and output', () => {
  it('sends a 100 KiB UTF-8 text as two binary frames, the first ending on a character boundary', async () => {
    const s = await opened();
    const text = 'Grüße aus 世界 😀 '.repeat(5_000).slice(0, 80_000);
    const bytes = new TextEncoder().encode(text);
    expect(bytes.length).toBeGreaterThanOrEqual(100 * 1024);
    s.connection.write(text);
    const frames = binaries(last());
    expect(frames).toHaveLength(2);
    expect(frames[0]!.length).toBeLessThanOrEqual(65_536);
    const strict = new TextDecoder('utf-8', { fatal: true });
    expect(strict.decode(frames[0]) + strict.decode(frames[1])).toBe(text);
  });

  it('copies bytes it is given, so the caller may reuse its buffer', async () => {
    const s = await opened();
    const buffer = new Uint8Array([1, 2, 3]);
    s.connection.write(buffer);
    buffer[0] = 9;
    expect([...binaries(last())[0]!]).toEqual([1, 2, 3]);
  });

  it('acknowledges output a paced listener holds once it is done with it', async () => {
    const s = await opened();
    const held: (() => void)[] = [];
    s.connection.onPacedData((_bytes, done) => held.push(done));
    bytes(last(), 65_536);
    expect(frames(last()).filter((f) => f.type === 'ack')).toEqual([]);
    held[0]?.();
    expect(frames(last()).filter((f) => f.type === 'ack')).toEqual([{ type: 'ack', bytes: 65_536 }]);
  });

  it('acknowledges every 64 KiB with the total received since the socket opened', async () => {
    const s = await opened();
    const data: number[] = [];
    s.connection.onData((bytes) => data.push(bytes.length));
    for (const n of [40_000, 30_000, 10_000, 65_536]) bytes(last(), n);
    expect(frames(last()).filter((f) => f.type === 'ack')).toEqual([
      { type: 'ack', bytes: 70_000 },
      { type: 'ack', bytes: 145_536 },
    ]);
    expect(data).toEqual([40_000, 30_000, 10_000, 65_536]);
  });

  it('sends resize and token frames only while the socket is open', async () => {
    const s = setup();
    void s.connection.connect();
    await settle();
    s.connection.resize(100, 50);
    expect(last().sent).toEqual([]);
    ready(last());
    s.connection.refreshToken('t2');
    expect(frames(last())).toEqual([
      { type: 'resize', cols: 100, rows: 50 },
      { type: 'token.refresh', token: 't2' },
    ]);
  });
});

describe('CloudTerminalConnection: closes and reconnects', () => {
  it.each([
    { code: 4403, reason: 'revoked' },
    { code: 4408, reason: 'idle' },
    { code: 4410, reason: 'paused' },
    { code: 1008, reason: 'refused' },
  ])('close $code ends "closed" with reason $reason', async ({ code, reason }) => {
    const s = await opened();
    last().serverClose(code);
    expect(s.connection.status).toBe('closed');
    expect(s.connection.reason).toBe(reason);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(all()).toHaveLength(1);
  });

  it('close 1008 after an error frame takes the frame\'s code as the reason', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    await settle();
    last().accept();
    last().receive({ type: 'error', code: 'too_many_sockets' });
    last().serverClose(1008);
    await connecting;
    expect(s.connection.status).toBe('closed');
    expect(s.connection.reason).toBe('too_many_sockets');
  });

  it('close 4401 attaches again at once with a fresh ticket', async () => {
    const s = await opened();
    last().serverClose(4401);
    expect(s.connection.status).toBe('reconnecting');
    await settle();
    expect(all()).toHaveLength(2);
    expect(last().url).toContain('ticket=2');
  });

  it('a lost persistent terminal reconnects with doubling delays up to 15 s', async () => {
    // random 0 gives the lower bound of each window, 1 (almost) the upper.
    for (const random of [0, 0.999]) {
      FakeSocket.reset();
      const s = await opened(random);
      const waits: number[] = [];
      for (let attempt = 0; attempt < 8; attempt += 1) {
        last().serverClose(1006);
        expect(s.connection.status).toBe('reconnecting');
        const before = all().length;
        let waited = 0;
        while (all().length === before) {
          await vi.advanceTimersByTimeAsync(10);
          waited += 10;
        }
        waits.push(waited);
      }
      const windows = [500, 1000, 2000, 4000, 8000, 15_000, 15_000, 15_000];
      waits.forEach((waited, i) => {
        expect(waited).toBeGreaterThanOrEqual(windows[i]! / 2);
        expect(waited).toBeLessThanOrEqual(windows[i]! + 10);
      });
      if (random === 0) expect(waits.slice(0, 3)).toEqual([250, 500, 1000]);
      s.connection.detach();
    }
  });

  it('"ready" resets the back-off', async () => {
    await opened(0);
    last().serverClose(1006);
    await vi.advanceTimersByTimeAsync(250);
    last().serverClose(1006);
    await vi.advanceTimersByTimeAsync(500);
    ready(last());
    last().serverClose(1006);
    const before = all().length;
    await vi.advanceTimersByTimeAsync(249);
    expect(all()).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(all()).toHaveLength(before + 1);
  });

  it('a lost terminal that is not persistent ends as exited without a code', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    await settle();
    ready(last(), false);
    await connecting;
    last().serverClose(1006);
    expect(s.connection.status).toBe('exited');
    expect(s.exits).toEqual([null]);
  });

  it('a failing attach address schedules a reconnect', async () => {
    let calls = 0;
    const s = setup(0, async () => {
      calls += 1;
      if (calls === 1) throw new Error('ticket refused (403)');
      return 'ws://bridge/attach';
    });
    await s.connection.connect();
    expect(s.connection.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(250);
    expect(all()).toHaveLength(1);
  });

  it('two unanswered pings close the socket with 4000 "no pong" and reconnect', async () => {
    const s = await opened(0);
    const socket = last();
    await vi.advanceTimersByTimeAsync(25_000);
    socket.receive({ type: 'pong' });
    await vi.advanceTimersByTimeAsync(50_000);
    expect(frames(socket).filter((f) => f.type === 'ping')).toHaveLength(3);
    expect(socket.closedWith).toBeNull();
    await vi.advanceTimersByTimeAsync(25_000);
    expect(socket.closedWith).toEqual({ code: 4000, reason: 'no pong' });
    expect(s.connection.status).toBe('reconnecting');
    // The dropped socket's own close event is not this connection's any more.
    socket.serverClose(4000);
    await vi.advanceTimersByTimeAsync(250);
    expect(all()).toHaveLength(2);
  });

  it('reconnect() drops the socket with 1000 "reconnect" and attaches at once', async () => {
    const s = await opened();
    const socket = last();
    const reconnecting = s.connection.reconnect();
    expect(socket.closedWith).toEqual({ code: 1000, reason: 'reconnect' });
    await settle();
    ready(last());
    await reconnecting;
    expect(all()).toHaveLength(2);
    expect(s.statuses).toEqual(['open', 'reconnecting', 'open']);
  });

  it('ignores frames and closes of a replaced socket', async () => {
    const s = await opened();
    const old = last();
    void s.connection.reconnect();
    await settle();
    old.receive({ type: 'exit', code: 1 });
    old.serverClose(4403);
    expect(s.connection.status).toBe('reconnecting');
  });

  it('detach closes with 1000 "detached", forgets, cancels a pending reconnect and empties the listener sets', async () => {
    const s = await opened();
    last().serverClose(1006);
    s.connection.detach();
    expect(s.connection.status).toBe('closed');
    expect(s.forget).toHaveBeenCalledWith(s.connection);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(all()).toHaveLength(1);
    const t = await opened();
    const data = vi.fn();
    t.connection.onData(data);
    const socket = last();
    t.connection.detach();
    expect(socket.closedWith).toEqual({ code: 1000, reason: 'detached' });
    bytes(socket, 5);
    expect(data).not.toHaveBeenCalled();
    expect(t.statuses.at(-1)).toBe('closed');
  });

  it('detach while the attach address is on its way opens no socket', async () => {
    let answer!: (url: string) => void;
    const s = setup(0.5, () => new Promise((resolve) => (answer = resolve)));
    const connecting = s.connection.connect();
    s.connection.detach();
    answer('ws://bridge/attach');
    await connecting;
    await settle();
    expect(all()).toHaveLength(0);
  });

  it('writes after the end are ignored', async () => {
    const s = await opened();
    last().serverClose(4403);
    s.connection.write('x');
    expect(binaries(last())).toHaveLength(0);
    expect(s.connection.status).toBe('closed');
  });
});
