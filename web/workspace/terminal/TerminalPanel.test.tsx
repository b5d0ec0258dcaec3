import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceEmitter } from '../connection/emitter';
import { ideConnectionStore } from '../connection/connectionStore';
import type { Emulator, EmulatorOptions, RendererKind } from './emulator';
import type { EmulatorMeter } from './meter';
import { terminalThemes } from './theme';
import type { TerminalConnection, TerminalInfo, TerminalStatus, WorkspaceConnection } from './types';

// The emulator is the platform's; the screen's wiring around it is what is tested here.
const emulators: FakeEmulator[] = [];
class FakeEmulator implements Emulator {
  cols = 80;
  rows = 24;
  renderer: RendererKind = 'dom';
  written: Uint8Array[] = [];
  parsed: ((() => void) | undefined)[] = [];
  themes: unknown[] = [];
  readOnly = false;
  disposed = false;
  focused = 0;
  fits = 0;
  data = new WorkspaceEmitter<[string]>();
  binary = new WorkspaceEmitter<[string]>();
  resized = new WorkspaceEmitter<[{ cols: number; rows: number }]>();
  rendered = new WorkspaceEmitter<[]>();
  constructor(readonly options: EmulatorOptions) {
    emulators.push(this);
  }
  open() {}
  fit() {
    this.fits += 1;
  }
  focus() {
    this.focused += 1;
  }
  write(data: Uint8Array, parsed?: () => void) {
    this.written.push(data);
    this.parsed.push(parsed);
  }
  onData = (listener: (data: string) => void) => this.data.on(listener);
  onBinary = (listener: (data: string) => void) => this.binary.on(listener);
  onResize = (listener: (size: { cols: number; rows: number }) => void) => this.resized.on(listener);
  onRender = (listener: () => void) => this.rendered.on(listener);
  useRenderer(kind: RendererKind) {
    this.renderer = kind;
    return Promise.resolve(true);
  }
  screenText() {
    return { lines: this.written.map((bytes) => new TextDecoder().decode(bytes)), cursorRow: this.written.length - 1 };
  }
  meter(): EmulatorMeter {
    return { read: () => ({ parsedBytes: 0, parseMs: 0, renders: [] }), stop: () => {} };
  }
  setTheme(theme: unknown) {
    this.themes.push(theme);
  }
  setReadOnly(readOnly: boolean) {
    this.readOnly = readOnly;
  }
  dispose() {
    this.disposed = true;
  }
}

vi.mock('./emulator', () => ({
  createEmulator: (options: EmulatorOptions) => new FakeEmulator(options),
  openOutputLink: () => {},
}));

const { TerminalPanel } = await import('./TerminalPanel');
const { WorkspaceTerminalView } = await import('./WorkspaceTerminalView');

class FakeView implements TerminalConnection {
  persistent = true;
  readOnly = false;
  status: TerminalStatus = 'open';
  reason: string | undefined;
  dataE = new WorkspaceEmitter<[Uint8Array]>();
  statusE = new WorkspaceEmitter<[TerminalStatus]>();
  readOnlyE = new WorkspaceEmitter<[boolean]>();
  exitE = new WorkspaceEmitter<[number | null]>();
  write = vi.fn();
  resize = vi.fn();
  reconnect = vi.fn(async () => {});
  detach = vi.fn();
  constructor(readonly name: string) {}
  onData = (l: (bytes: Uint8Array) => void) => this.dataE.on(l);
  onStatus = (l: (status: TerminalStatus) => void) => this.statusE.on(l);
  onReadOnly = (l: (readOnly: boolean) => void) => this.readOnlyE.on(l);
  onExit = (l: (code: number | null) => void) => this.exitE.on(l);
  exit(code: number | null) {
    this.status = 'exited';
    this.statusE.emit('exited');
    this.exitE.emit(code);
  }
  close(reason: string) {
    this.reason = reason;
    this.status = 'closed';
    this.statusE.emit('closed');
  }
  setReadOnly(value: boolean) {
    this.readOnly = value;
    this.readOnlyE.emit(value);
  }
}

function workspace(list: TerminalInfo[] | Error = []) {
  const views = new Map<string, FakeView>();
  const failures = new Map<string, unknown>();
  const connection = {
    terminals: vi.fn(async () => {
      if (list instanceof Error) throw list;
      return list;
    }),
    openTerminal: vi.fn(async ({ name }: { name?: string; cols: number; rows: number }) => {
      const failure = failures.get(name ?? '');
      if (failure) throw failure;
      const view = new FakeView(name ?? '?');
      views.set(view.name, view);
      return view;
    }),
    closeTerminal: vi.fn(async () => {}),
  } satisfies Pick<WorkspaceConnection, 'terminals' | 'openTerminal' | 'closeTerminal'>;
  return { connection, views, failures };
}

const info = (name: string): TerminalInfo => ({ name, alive: true, attached: 0, cwd: '/w' });
const tabNames = () => within(screen.getByRole('tablist', { name: 'Terminals' })).getAllByRole('tab').map((tab) => tab.textContent);
const activeTab = () => within(screen.getByRole('tablist')).getAllByRole('tab').find((tab) => tab.getAttribute('aria-selected') === 'true')?.textContent;

async function settle() {
  for (let i = 0; i < 4; i += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
  }
}

class StubResizeObserver {
  observe() {}
  disconnect() {}
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('ResizeObserver', StubResizeObserver);
  emulators.length = 0;
  document.documentElement.className = 'dark';
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('TerminalPanel', () => {
  it('opens the running terminals 2 and 5 with 2 active; "New terminal" adds Terminal 1', async () => {
    const w = workspace([info('2'), info('5')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    expect(tabNames()).toEqual(['Terminal 2', 'Terminal 5']);
    expect(activeTab()).toBe('Terminal 2');
    expect(w.connection.openTerminal).toHaveBeenCalledTimes(1);
    expect(w.connection.openTerminal).toHaveBeenCalledWith({ name: '2', cols: 80, rows: 24 });
    fireEvent.click(screen.getByRole('button', { name: 'New terminal' }));
    await settle();
    expect(tabNames()).toEqual(['Terminal 2', 'Terminal 5', 'Terminal 1']);
    expect(activeTab()).toBe('Terminal 1');
    expect(w.connection.openTerminal).toHaveBeenLastCalledWith({ name: '1', cols: 80, rows: 24 });
  });

  it.each([
    { name: 'without terminals', list: [] as TerminalInfo[] },
    { name: 'when the list fails', list: new Error('gone') },
  ])('starts with Terminal 1 $name', async ({ list }) => {
    const w = workspace(list);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    expect(tabNames()).toEqual(['Terminal 1']);
    expect(w.connection.openTerminal).toHaveBeenCalledWith({ name: '1', cols: 80, rows: 24 });
  });

  it('closing the active middle tab of three activates the last and ends the shell', async () => {
    const w = workspace([info('1'), info('2'), info('3')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: 'Terminal 2' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Close Terminal 2' }));
    await settle();
    expect(tabNames()).toEqual(['Terminal 1', 'Terminal 3']);
    expect(activeTab()).toBe('Terminal 3');
    expect(w.connection.closeTerminal).toHaveBeenCalledWith('2');
    expect(w.views.get('2')!.detach).toHaveBeenCalled();
  });

  it('keeps a hidden tab\'s screen attached', async () => {
    const w = workspace([info('1'), info('2')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: 'Terminal 2' }));
    await settle();
    fireEvent.click(screen.getByRole('tab', { name: 'Terminal 1' }));
    await settle();
    expect(w.views.get('1')!.detach).not.toHaveBeenCalled();
    expect(w.views.get('2')!.detach).not.toHaveBeenCalled();
    expect(w.connection.openTerminal).toHaveBeenCalledTimes(2);
    expect(emulators[0]!.focused).toBeGreaterThan(0);
  });

  it('marks an exited shell "(ended)" with its code, and closing it ends nothing', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    act(() => w.views.get('1')!.exit(3));
    expect(tabNames()).toEqual(['Terminal 1(ended)']);
    expect(screen.getByRole('status').textContent).toBe('The shell exited with code 3.');
    expect(screen.queryByRole('button', { name: 'Reconnect' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close Terminal 1' }));
    await settle();
    expect(w.connection.closeTerminal).not.toHaveBeenCalled();
    expect(screen.queryAllByRole('tab')).toHaveLength(0);
    expect(screen.getAllByRole('button', { name: 'New terminal' })).toHaveLength(2);
  });

  it.each([
    {
      name: 'a seventh local terminal',
      error: { status: 409, code: 'too_many_terminals', message: 'At most 6 terminals (too_many_terminals)' },
      text: 'A workspace can have at most 6 terminals. Close one to open another.',
    },
    {
      name: 'a terminal open in too many places',
      error: new Error('Terminal 1 is open in 4 places'),
      text: "Couldn't open the terminal: Terminal 1 is open in 4 places",
    },
  ])('shows the open failure of $name without "Reconnect"', async ({ error, text }) => {
    const w = workspace([]);
    w.failures.set('1', error);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    expect(screen.getByRole('status').textContent).toBe(text);
    expect(screen.queryByRole('button', { name: 'Reconnect' })).toBeNull();
  });

  it('offers "Reconnect" for a closed view and calls its reconnect', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    act(() => w.views.get('1')!.close('idle'));
    expect(screen.getByRole('status').textContent).toBe('Disconnected after a period of inactivity.Reconnect');
    fireEvent.click(screen.getByRole('button', { name: 'Reconnect' }));
    expect(w.views.get('1')!.reconnect).toHaveBeenCalled();
  });

  it('wires typing, output and size between the emulator and the terminal', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    const view = w.views.get('1')!;
    const emulator = emulators[0]!;
    act(() => emulator.data.emit('ls\r'));
    act(() => emulator.binary.emit('\x1b[M\xff'));
    expect(view.write).toHaveBeenNthCalledWith(1, 'ls\r');
    expect([...(view.write.mock.calls[1]![0] as Uint8Array)]).toEqual([0x1b, 0x5b, 0x4d, 0xff]);
    act(() => view.dataE.emit(new Uint8Array([104, 105])));
    expect(emulator.written).toHaveLength(1);
    act(() => emulator.resized.emit({ cols: 100, rows: 30 }));
    expect(view.resize).toHaveBeenCalledWith(100, 30);
  });

  it('paces a view that offers it: output past 1 MiB waiting for the emulator counts only once parsed', async () => {
    const w = workspace([info('1')]);
    const paced = new WorkspaceEmitter<[Uint8Array, () => void]>();
    w.connection.openTerminal.mockImplementationOnce(async ({ name }) => {
      const view = Object.assign(new FakeView(name ?? '?'), { onPacedData: (l: (b: Uint8Array, done: () => void) => void) => paced.on(l) });
      w.views.set(view.name, view);
      return view;
    });
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    const first = vi.fn();
    const over = vi.fn();
    act(() => paced.emit(new Uint8Array(1024 * 1024), first));
    act(() => paced.emit(new Uint8Array([104, 105]), over));
    act(() => w.views.get('1')!.dataE.emit(new Uint8Array([1])));
    const emulator = emulators[0]!;
    // One slice at a time goes to the emulator; the paced output only (the plain listener is not used).
    expect(emulator.written).toHaveLength(1);
    expect(first).toHaveBeenCalledOnce();
    expect(over).not.toHaveBeenCalled();
    act(() => emulator.parsed[0]?.());
    expect(over).toHaveBeenCalledOnce();
    expect(emulator.written).toHaveLength(2);
  });

  it('a read-only terminal says so and ignores typing until it is writable', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    const view = w.views.get('1')!;
    act(() => view.setReadOnly(true));
    expect(screen.getByText('Read-only while the agent works.')).toBeTruthy();
    expect(emulators[0]!.readOnly).toBe(true);
    act(() => emulators[0]!.data.emit('x'));
    expect(view.write).not.toHaveBeenCalled();
    act(() => view.setReadOnly(false));
    expect(screen.queryByText('Read-only while the agent works.')).toBeNull();
    act(() => emulators[0]!.data.emit('y'));
    expect(view.write).toHaveBeenCalledWith('y');
  });

  it('recolours open screens when the page switches to the light theme', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    expect(emulators[0]!.themes.at(-1)).toEqual(terminalThemes.dark);
    await act(async () => {
      document.documentElement.className = 'light';
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(emulators[0]!.themes.at(-1)).toEqual(terminalThemes.light);
  });

  it('detaches a view that opens after its tab was closed, and disposes the emulator', async () => {
    const w = workspace([info('1')]);
    let answer!: (view: FakeView) => void;
    w.connection.openTerminal.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const { unmount } = render(<TerminalPanel connection={w.connection} />);
    await settle();
    unmount();
    const late = new FakeView('1');
    await act(async () => {
      answer(late);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(late.detach).toHaveBeenCalled();
    expect(emulators[0]!.disposed).toBe(true);
  });

  it('keeps Ctrl+B and Ctrl+K inside the terminal', async () => {
    const w = workspace([info('1')]);
    render(<TerminalPanel connection={w.connection} />);
    await settle();
    const onWindow = vi.fn();
    window.addEventListener('keydown', onWindow);
    const element = screen.getByTestId('terminal-screen');
    fireEvent.keyDown(element, { key: 'k', ctrlKey: true });
    fireEvent.keyDown(element, { key: 'b', metaKey: true });
    fireEvent.keyDown(element, { key: 'p', ctrlKey: true });
    window.removeEventListener('keydown', onWindow);
    expect(onWindow).toHaveBeenCalledTimes(1);
  });
});

describe('WorkspaceTerminalView', () => {
  const store = ideConnectionStore();
  afterEach(() => store.setState({ state: { status: 'closed' }, connection: null, info: null }));

  it.each([
    { status: 'connecting', terminal: true, text: 'Starting the terminal…' },
    { status: 'ready', terminal: false, text: 'This workspace has no terminals.' },
  ] as const)('$status, terminal capability $terminal: "$text"', async ({ status, terminal, text }) => {
    const w = workspace([]);
    store.setState({
      state: { status },
      connection: w.connection as unknown as WorkspaceConnection,
      info: { workspaceId: 'local:/w', root: '/w', repos: [], capabilities: { terminal, watch: true, git: false, ports: false }, scopes: [] },
    });
    render(<WorkspaceTerminalView />);
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('loads the panel once the workspace is ready', async () => {
    const w = workspace([info('4')]);
    store.setState({
      state: { status: 'ready' },
      connection: w.connection as unknown as WorkspaceConnection,
      info: { workspaceId: 'local:/w', root: '/w', repos: [], capabilities: { terminal: true, watch: true, git: false, ports: false }, scopes: [] },
    });
    render(<WorkspaceTerminalView />);
    for (let i = 0; i < 10 && !screen.queryByRole('tab'); i += 1) {
      await act(async () => {
        await vi.dynamicImportSettled();
        await vi.advanceTimersByTimeAsync(1);
      });
    }
    expect(screen.getByRole('tab', { name: 'Terminal 4' })).toBeTruthy();
  });
});
