import { describe, expect, it, vi } from 'vitest';
import { LocalTerminalConnection } from './localTerminalConnection';
import { fakeTerminalBridge, settle } from './testing';

function setup(options: { name?: string; cwd?: string } = {}) {
  const fake = fakeTerminalBridge();
  const forget = vi.fn();
  const connection = new LocalTerminalConnection(fake.bridge, '/w', { ...options, cols: 80, rows: 24 }, forget);
  const statuses: string[] = [];
  connection.onStatus((status) => statuses.push(status));
  return Object.assign(fake, { forget, connection, statuses });
}

async function opened(name = '1', viewId = 'view-1') {
  const s = setup();
  const connecting = s.connection.connect();
  s.last.resolve({ name, persistent: true, viewId });
  await connecting;
  return s;
}

const inputs = (s: ReturnType<typeof setup>) => s.bridge.terminalInput.mock.calls.map((call) => call[2]);

describe('LocalTerminalConnection: opening', () => {
  it('passes the name and cwd only when given, and takes the name the host chose', async () => {
    const s = setup({ cwd: 'src' });
    const connecting = s.connection.connect();
    expect(s.last.options).toEqual({ cwd: 'src', cols: 80, rows: 24 });
    s.last.resolve({ name: '3', persistent: true, viewId: 'v' });
    await connecting;
    expect(s.connection.name).toBe('3');
    expect(s.connection.status).toBe('open');
    expect(s.statuses).toEqual(['open']);
  });

  it('sends keystrokes typed before the open right after it, in order', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    s.connection.write('l');
    s.connection.write(new TextEncoder().encode('s\r'));
    expect(s.bridge.terminalInput).not.toHaveBeenCalled();
    s.last.resolve({ name: '1', persistent: true, viewId: 'v' });
    await connecting;
    await settle();
    expect(inputs(s)).toEqual(['l', 's\r']);
  });

  it.each([
    { name: 'a paste that fits', before: ['x'.repeat(65_536)], sent: [16_384, 16_384, 16_384, 16_384] },
    { name: 'the chunk past the bound is dropped', before: ['x'.repeat(70_000)], sent: [16_384, 16_384, 16_384, 16_384] },
    { name: 'later small input no longer fits', before: ['x'.repeat(65_536), 'y'], sent: [16_384, 16_384, 16_384, 16_384] },
    { name: 'small input after a partial paste still fits', before: ['x'.repeat(50_000), 'y'], sent: [16_384, 16_384, 16_384, 848, 1] },
  ])('queues input before the open up to 65 536 units: $name', async ({ before, sent }) => {
    const s = setup();
    const connecting = s.connection.connect();
    for (const text of before) s.connection.write(text);
    s.last.resolve({ name: '1', persistent: true, viewId: 'v' });
    await connecting;
    await settle(20);
    expect(inputs(s).map((chunk) => chunk.length)).toEqual(sent);
  });

  it('stays exited when the shell ends while the open is under way', async () => {
    const s = setup();
    const exits: (number | null)[] = [];
    s.connection.onExit((code) => exits.push(code));
    const connecting = s.connection.connect();
    s.last.onExit(0);
    s.last.resolve({ name: '1', persistent: true, viewId: 'v' });
    await connecting;
    expect(s.connection.status).toBe('exited');
    expect(exits).toEqual([0]);
    expect(s.forget).toHaveBeenCalledTimes(1);
    s.connection.write('ignored');
    await settle();
    expect(s.bridge.terminalInput).not.toHaveBeenCalled();
  });

  it('passes an open failure to the caller', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    s.last.reject({ status: 409, code: 'too_many_terminals', message: 'At most 6 terminals (too_many_terminals)' });
    await expect(connecting).rejects.toMatchObject({ code: 'too_many_terminals' });
  });

  it('detaches a view whose open finishes after the connection was detached', async () => {
    const s = setup();
    const connecting = s.connection.connect();
    s.connection.detach();
    s.last.resolve({ name: '1', persistent: true, viewId: 'late' });
    await connecting;
    expect(s.connection.status).toBe('closed');
    expect(s.bridge.terminalDetach).toHaveBeenCalledWith('/w', '1', 'late');
  });
});

describe('LocalTerminalConnection: input', () => {
  it('sends a 40 000-character paste as three commands of 16 384, 16 384 and 7 232 units', async () => {
    const s = await opened();
    s.connection.write('p'.repeat(40_000));
    await settle(20);
    expect(inputs(s).map((chunk) => chunk.length)).toEqual([16_384, 16_384, 7_232]);
  });

  it('moves a cut that would split a surrogate pair one unit earlier', async () => {
    const s = await opened();
    s.connection.write(`${'p'.repeat(16_383)}😀tail`);
    await settle(20);
    expect(inputs(s).map((chunk) => chunk.length)).toEqual([16_383, 6]);
  });

  it('sends one command at a time, so a long paste arrives in order', async () => {
    const s = await opened();
    let release!: () => void;
    s.bridge.terminalInput.mockImplementationOnce(() => new Promise((resolve) => (release = () => resolve(null))));
    s.connection.write('a'.repeat(20_000));
    await settle();
    expect(s.bridge.terminalInput).toHaveBeenCalledTimes(1);
    release();
    await settle();
    expect(s.bridge.terminalInput).toHaveBeenCalledTimes(2);
  });

  it('keeps input the host refuses as busy, in order, and sends it once the host takes input again', async () => {
    vi.useFakeTimers();
    try {
      const s = await opened();
      const busy = { status: 409, code: 'conflict', message: 'The terminal is busy' };
      s.bridge.terminalInput.mockRejectedValueOnce(busy).mockRejectedValueOnce(busy).mockRejectedValueOnce(busy);
      s.connection.write('a');
      s.connection.write('b');
      await vi.advanceTimersByTimeAsync(0);
      expect(inputs(s)).toEqual(['a']);
      // Refused three times: sent again after 25, 50 and 100 ms, with "b" waiting behind it.
      await vi.advanceTimersByTimeAsync(25);
      expect(inputs(s)).toEqual(['a', 'a']);
      await vi.advanceTimersByTimeAsync(150);
      expect(inputs(s)).toEqual(['a', 'a', 'a', 'a', 'b']);
      s.connection.write('c');
      await vi.advanceTimersByTimeAsync(0);
      expect(inputs(s)).toEqual(['a', 'a', 'a', 'a', 'b', 'c']);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { name: 'the view is detached', end: (s: Awaited<ReturnType<typeof opened>>) => s.connection.detach() },
    { name: 'the shell ends', end: (s: Awaited<ReturnType<typeof opened>>) => s.last.onExit(0) },
  ])('stops sending busy input again once $name', async ({ end }) => {
    vi.useFakeTimers();
    try {
      const s = await opened();
      s.bridge.terminalInput.mockRejectedValue({ status: 409, code: 'conflict', message: 'The terminal is busy' });
      s.connection.write('a');
      await vi.advanceTimersByTimeAsync(25);
      expect(inputs(s)).toEqual(['a', 'a']);
      end(s);
      await vi.advanceTimersByTimeAsync(5_000);
      expect(inputs(s)).toEqual(['a', 'a']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('ignores failures of input, resize and acknowledgement', async () => {
    const s = await opened();
    const failure = Promise.reject(new Error('gone'));
    failure.catch(() => {});
    s.bridge.terminalInput.mockReturnValue(failure);
    s.bridge.terminalResize.mockReturnValue(failure);
    s.bridge.terminalAck.mockReturnValue(failure);
    s.connection.write('a');
    s.connection.write('b');
    s.connection.resize(100, 30);
    s.last.onData(new Uint8Array(70_000));
    await settle(20);
    expect(inputs(s)).toEqual(['a', 'b']);
    expect(s.bridge.terminalResize).toHaveBeenCalledWith('/w', '1', 100, 30);
    expect(s.connection.status).toBe('open');
  });

  it('remembers a resize made before the open for the open', async () => {
    const s = setup();
    s.connection.resize(120, 40);
    expect(s.bridge.terminalResize).not.toHaveBeenCalled();
    void s.connection.connect();
    expect(s.last.options).toMatchObject({ cols: 120, rows: 40 });
  });
});

describe('LocalTerminalConnection: acknowledgements', () => {
  it.each([
    { name: 'below one step', chunks: [65_535], acks: [] },
    { name: 'exactly one step', chunks: [65_536], acks: [65_536] },
    { name: 'a step made of small reads', chunks: [40_000, 30_000, 10_000], acks: [70_000] },
    { name: 'each further step', chunks: [65_536, 1_000, 65_000, 65_536], acks: [65_536, 131_536, 197_072] },
  ])('acknowledges the running total every 64 KiB: $name', async ({ chunks, acks }) => {
    const s = await opened();
    for (const n of chunks) s.last.onData(new Uint8Array(n));
    expect(s.bridge.terminalAck.mock.calls.map((call) => call[3])).toEqual(acks);
    expect(s.bridge.terminalAck.mock.calls.every((call) => call[2] === 'view-1')).toBe(true);
  });

  it('counts a 200 KiB backlog replayed before the view id is known, and acknowledges it with later output', async () => {
    const s = setup();
    const data: number[] = [];
    s.connection.onData((bytes) => data.push(bytes.length));
    const connecting = s.connection.connect();
    s.last.onData(new Uint8Array(200 * 1024));
    expect(s.bridge.terminalAck).not.toHaveBeenCalled();
    s.last.resolve({ name: '1', persistent: true, viewId: 'v' });
    await connecting;
    s.last.onData(new Uint8Array(10));
    expect(s.bridge.terminalAck.mock.calls).toEqual([['/w', '1', 'v', 200 * 1024 + 10]]);
    expect(data).toEqual([200 * 1024, 10]);
  });
});

describe('LocalTerminalConnection: acknowledgement after a quiet spell', () => {
  it('acknowledges the first output after 10 s without an acknowledgement, however little', async () => {
    vi.useFakeTimers();
    try {
      const s = await opened();
      s.last.onData(new Uint8Array(100));
      expect(s.bridge.terminalAck).not.toHaveBeenCalled();
      vi.advanceTimersByTime(10_000);
      s.last.onData(new Uint8Array(20));
      s.last.onData(new Uint8Array(5));
      expect(s.bridge.terminalAck.mock.calls.map((call) => call[3])).toEqual([120]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('LocalTerminalConnection: the backlog', () => {
  it.each([
    { name: 'a data listener', paced: false },
    { name: 'a paced listener', paced: true },
  ])('hands the backlog replayed during the open to $name that subscribes after it, once', async ({ paced }) => {
    const s = setup();
    const connecting = s.connection.connect();
    s.last.onData(new Uint8Array([1, 2]));
    s.last.onData(new Uint8Array([3]));
    s.last.resolve({ name: '1', persistent: true, viewId: 'v' });
    await connecting;
    const seen: number[][] = [];
    if (paced) s.connection.onPacedData((bytes, done) => { seen.push([...bytes]); done(); });
    else s.connection.onData((bytes) => seen.push([...bytes]));
    s.connection.onData((bytes) => seen.push([...bytes].map((n) => -n)));
    s.last.onData(new Uint8Array([4]));
    // The backlog goes to the first listener only; later output to both.
    expect(seen.slice(0, 2)).toEqual([[1, 2], [3]]);
    expect(seen.slice(2).sort()).toEqual([[-4], [4]]);
  });
});

describe('LocalTerminalConnection: paced output', () => {
  it('acknowledges only what a paced listener has consumed; one that throws counts as done', async () => {
    const s = await opened();
    const held: (() => void)[] = [];
    s.connection.onPacedData((_bytes, done) => held.push(done));
    s.connection.onPacedData((bytes, done) => {
      if (bytes.length === 30_000) throw new Error('emulator full');
      done();
    });
    for (const n of [40_000, 30_000]) s.last.onData(new Uint8Array(n));
    expect(s.bridge.terminalAck).not.toHaveBeenCalled();
    held[0]?.();
    expect(s.bridge.terminalAck).not.toHaveBeenCalled();
    held[1]?.();
    held[1]?.();
    expect(s.bridge.terminalAck.mock.calls.map((call) => call[3])).toEqual([70_000]);
  });

  it('drops the consumption of a view it has left', async () => {
    const s = await opened();
    const held: (() => void)[] = [];
    s.connection.onPacedData((_bytes, done) => held.push(done));
    s.last.onData(new Uint8Array(65_536));
    const reconnecting = s.connection.reconnect();
    s.last.resolve({ name: '1', persistent: true, viewId: 'view-2' });
    await reconnecting;
    held[0]?.();
    s.last.onData(new Uint8Array(10));
    held[1]?.();
    expect(s.bridge.terminalAck).not.toHaveBeenCalled();
  });
});

describe('LocalTerminalConnection: reconnect and detach', () => {
  it.each([
    { name: 'a host error gives its code', error: { status: 404, code: 'not_found', message: 'terminal 1 not found' }, reason: 'not_found' },
    { name: 'anything else gives "error"', error: new Error('bridge gone'), reason: 'error' },
  ])('ends "closed" when the reconnect fails: $name', async ({ error, reason }) => {
    const s = await opened();
    const reconnecting = s.connection.reconnect();
    expect(s.bridge.terminalDetach).toHaveBeenCalledWith('/w', '1', 'view-1');
    expect(s.connection.status).toBe('reconnecting');
    s.last.reject(error);
    await reconnecting;
    expect(s.connection.status).toBe('closed');
    expect(s.connection.reason).toBe(reason);
    expect(s.statuses).toEqual(['open', 'reconnecting', 'closed']);
  });

  it('opens the same name again, restarts the byte count and ignores the old view', async () => {
    const s = await opened('4', 'old');
    const data: number[] = [];
    s.connection.onData((bytes) => data.push(bytes.length));
    const oldView = s.last;
    oldView.onData(new Uint8Array(60_000));
    const reconnecting = s.connection.reconnect();
    expect(s.last.options).toMatchObject({ name: '4' });
    s.last.resolve({ name: '4', persistent: true, viewId: 'new' });
    await reconnecting;
    oldView.onData(new Uint8Array(99));
    oldView.onExit(1);
    s.last.onData(new Uint8Array(10_000));
    expect(data).toEqual([60_000, 10_000]);
    expect(s.connection.status).toBe('open');
    expect(s.bridge.terminalAck).not.toHaveBeenCalled();
  });

  it('detach drops the view, closes, forgets and empties every listener set', async () => {
    const s = await opened();
    const data = vi.fn();
    s.connection.onData(data);
    s.connection.detach();
    expect(s.bridge.terminalDetach).toHaveBeenCalledWith('/w', '1', 'view-1');
    expect(s.connection.status).toBe('closed');
    expect(s.statuses).toEqual(['open', 'closed']);
    expect(s.forget).toHaveBeenCalledTimes(1);
    s.last.onData(new Uint8Array(1));
    expect(data).not.toHaveBeenCalled();
    await s.connection.reconnect();
    expect(s.bridge.openTerminal).toHaveBeenCalledTimes(1);
  });

  it('an exited terminal stays exited through detach and reconnect', async () => {
    const s = await opened();
    s.last.onExit(3);
    await s.connection.reconnect();
    s.connection.detach();
    expect(s.connection.status).toBe('exited');
    expect(s.bridge.openTerminal).toHaveBeenCalledTimes(1);
    expect(s.bridge.terminalDetach).not.toHaveBeenCalled();
  });
});
