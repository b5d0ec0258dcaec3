import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';

/** What a terminal screen uses of the terminal emulator. */
export interface Emulator {
  readonly cols: number;
  readonly rows: number;
  open(element: HTMLElement): void;
  /** Sizes the emulator to its element; throws when it cannot. */
  fit(): void;
  focus(): void;
  /** `parsed` runs once the emulator has taken the data in. */
  write(data: Uint8Array, parsed?: () => void): void;
  onData(listener: (data: string) => void): () => void;
  /** Input the emulator produces as raw bytes (a string of characters 0-255). */
  onBinary(listener: (data: string) => void): () => void;
  onResize(listener: (size: { cols: number; rows: number }) => void): () => void;
  setTheme(theme: ITheme): void;
  /** While set, the emulator ignores typing. */
  setReadOnly(readOnly: boolean): void;
  dispose(): void;
}

export interface EmulatorOptions {
  fontFamily: string;
  theme: ITheme;
  /** Opens a link found in the output. */
  openLink(url: string): void;
}

/** A link in the output opens outside the page, and only when it is an http(s) address. */
export function openOutputLink(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  // The shell hands external addresses opened this way to the system browser.
  window.open(parsed.href, '_blank', 'noopener');
}

export function createEmulator({ fontFamily, theme, openLink }: EmulatorOptions): Emulator {
  const terminal = new Terminal({
    fontFamily,
    fontSize: 13,
    lineHeight: 20 / 13,
    cursorBlink: true,
    scrollback: 5000,
    theme,
    allowProposedApi: false,
  });
  const fitAddon = new FitAddon();
  terminal.loadAddon(fitAddon);
  terminal.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
  const subscribe = <T>(event: (listener: (value: T) => void) => { dispose(): void }, listener: (value: T) => void) => {
    const disposable = event(listener);
    return () => disposable.dispose();
  };
  return {
    get cols() {
      return terminal.cols;
    },
    get rows() {
      return terminal.rows;
    },
    open: (element) => terminal.open(element),
    fit: () => fitAddon.fit(),
    focus: () => terminal.focus(),
    write: (data, parsed) => terminal.write(data, parsed),
    onData: (listener) => subscribe(terminal.onData, listener),
    onBinary: (listener) => subscribe(terminal.onBinary, listener),
    onResize: (listener) => subscribe(terminal.onResize, listener),
    setTheme: (next) => {
      terminal.options.theme = next;
    },
    setReadOnly: (readOnly) => {
      terminal.options.disableStdin = readOnly;
    },
    dispose: () => terminal.dispose(),
  };
}
