import { FitAddon } from '@xterm/addon-fit';
import type { WebglAddon } from '@xterm/addon-webgl';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { emulatorMeter, type EmulatorMeter } from './meter';

/** How the emulator draws: WebGL where the web view has it, else the emulator's DOM rows. */
export type RendererKind = 'webgl' | 'dom';

/** What a terminal screen uses of the terminal emulator. */
export interface Emulator {
  readonly cols: number;
  readonly rows: number;
  readonly renderer: RendererKind;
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
  /** After the renderer has drawn changed rows. */
  onRender(listener: () => void): () => void;
  setTheme(theme: ITheme): void;
  /** While set, the emulator ignores typing. */
  setReadOnly(readOnly: boolean): void;
  /** Draws with `kind` from now on; false (and nothing changes) when this web view cannot. */
  useRenderer(kind: RendererKind): Promise<boolean>;
  /** The rows on screen as text (trailing blanks cut) and the cursor's row among them, or -1. */
  screenText(): { lines: string[]; cursorRow: number };
  /** Times the emulator's parse and render steps until the meter is stopped. */
  meter(): EmulatorMeter;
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

/**
 * The renderer a screen starts with. Measured in this web view (bench/terminal, both renderers in
 * the same run): under its software GL the WebGL renderer takes less of the page's own time per
 * frame but no less processor time in all, and `cat` and typing were no faster with it, so the
 * DOM rows stay the default and WebGL is loaded only when asked for. Where WebGL is chosen and
 * the web view has none, or loses its context, the DOM renderer takes over.
 */
export const PREFERRED_RENDERER: RendererKind = 'dom';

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
  let webgl: WebglAddon | null = null;
  let opened = false;
  let disposed = false;
  let wanted: RendererKind = PREFERRED_RENDERER;

  const dropWebgl = () => {
    const addon = webgl;
    webgl = null;
    addon?.dispose();
  };
  const startWebgl = async (): Promise<boolean> => {
    if (webgl) return true;
    let addon: WebglAddon;
    try {
      const { WebglAddon } = await import('@xterm/addon-webgl');
      if (disposed || wanted !== 'webgl') return false;
      addon = new WebglAddon();
    } catch {
      return false;
    }
    try {
      terminal.loadAddon(addon);
    } catch {
      // No WebGL 2 in this web view: the DOM renderer stays.
      addon.dispose();
      return false;
    }
    // A lost context (a GPU reset, too many contexts) falls back to the DOM renderer for good.
    addon.onContextLoss(() => {
      wanted = 'dom';
      dropWebgl();
    });
    webgl = addon;
    return true;
  };

  return {
    get cols() {
      return terminal.cols;
    },
    get rows() {
      return terminal.rows;
    },
    get renderer(): RendererKind {
      return webgl ? 'webgl' : 'dom';
    },
    open: (element) => {
      terminal.open(element);
      opened = true;
      if (wanted === 'webgl') void startWebgl();
    },
    fit: () => fitAddon.fit(),
    focus: () => terminal.focus(),
    write: (data, parsed) => terminal.write(data, parsed),
    onData: (listener) => subscribe(terminal.onData, listener),
    onBinary: (listener) => subscribe(terminal.onBinary, listener),
    onResize: (listener) => subscribe(terminal.onResize, listener),
    onRender: (listener) => subscribe(terminal.onRender, () => listener()),
    setTheme: (next) => {
      terminal.options.theme = next;
    },
    setReadOnly: (readOnly) => {
      terminal.options.disableStdin = readOnly;
    },
    useRenderer: async (kind) => {
      wanted = kind;
      if (kind === 'dom') {
        dropWebgl();
        return true;
      }
      if (!opened) return true;
      const started = await startWebgl();
      if (!started && wanted === 'webgl') wanted = 'dom';
      return started;
    },
    screenText: () => {
      const buffer = terminal.buffer.active;
      const lines: string[] = [];
      for (let row = 0; row < terminal.rows; row += 1) {
        // Written blanks count as cells: cut them as well as the never-written ones.
        lines.push((buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? '').replace(/\s+$/, ''));
      }
      const cursor = buffer.baseY + buffer.cursorY - buffer.viewportY;
      return { lines, cursorRow: cursor >= 0 && cursor < terminal.rows ? cursor : -1 };
    },
    meter: () => emulatorMeter(terminal),
    dispose: () => {
      disposed = true;
      dropWebgl();
      terminal.dispose();
    },
  };
}
