import { LockIcon, RefreshCwIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Button, Spinner } from '../../shell/ui';
import { binaryStringBytes } from './chunking';
import { createEmulator, openOutputLink, type Emulator } from './emulator';
import { openFailureText, terminalNotice } from './notice';
import { OutputPacer } from './outputPacer';
import { ScreenProbe } from './probe';
import { useDarkTheme } from '../editor/useDarkTheme';
import { appMonoFont, terminalThemes } from './theme';
import type { TerminalConnection, TerminalStatus, WorkspaceConnection } from './types';

/** Fitting waits this long after the last size change, so a dragged edge does not resize the shell on every frame. */
export const FIT_DELAY_MS = 150;

export interface TerminalScreenProps {
  connection: Pick<WorkspaceConnection, 'openTerminal'>;
  name: string;
  visible: boolean;
  onStatus(status: TerminalStatus): void;
}

interface ScreenState {
  status: TerminalStatus;
  reason: string | undefined;
  readOnly: boolean;
  exitCode: number | null;
  openFailure: string | null;
}

const INITIAL: ScreenState = { status: 'connecting', reason: undefined, readOnly: false, exitCode: null, openFailure: null };

function tryFit(emulator: Emulator, element: HTMLElement): void {
  if (element.clientWidth === 0 || element.clientHeight === 0) return;
  try {
    emulator.fit();
  } catch {
    // The emulator is not measurable yet; the next size change fits it.
  }
}

/** Keys the app uses as shortcuts (Ctrl/Cmd+B, Ctrl/Cmd+K) belong to the shell while the terminal has focus. */
function keepShortcutsInTerminal(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  if (key === 'b' || key === 'k') event.stopPropagation();
}

/** One emulator screen attached to one terminal of the workspace. */
export function TerminalScreen({ connection, name, visible, onStatus }: TerminalScreenProps) {
  const element = useRef<HTMLDivElement>(null);
  const emulatorRef = useRef<Emulator | null>(null);
  const viewRef = useRef<TerminalConnection | null>(null);
  const onStatusRef = useRef(onStatus);
  const [state, setState] = useState<ScreenState>(INITIAL);
  const theme = useDarkTheme() ? 'dark' : 'light';

  useEffect(() => {
    onStatusRef.current = onStatus;
  }, [onStatus]);

  useEffect(() => {
    const host = element.current;
    if (!host) return undefined;
    // Created dark; the theme effect below gives it the page's theme at once.
    const emulator = createEmulator({ fontFamily: appMonoFont(), theme: terminalThemes.dark, openLink: openOutputLink });
    emulatorRef.current = emulator;
    emulator.open(host);
    tryFit(emulator, host);
    const pacer = new OutputPacer(emulator);
    const probe = new ScreenProbe(emulator, pacer);
    const unprobe = probe.attach(host);
    host.addEventListener('keydown', keepShortcutsInTerminal);

    let removed = false;
    const offs: (() => void)[] = [];
    const report = (view: TerminalConnection) => {
      setState((s) => ({ ...s, status: view.status, reason: view.reason, readOnly: view.readOnly }));
      onStatusRef.current(view.status);
    };
    const opening = setTimeout(() => {
      connection.openTerminal({ name, cols: emulator.cols, rows: emulator.rows }).then(
        (view) => {
          if (removed) {
            view.detach();
            return;
          }
          viewRef.current = view;
          emulator.setReadOnly(view.readOnly);
          offs.push(
            emulator.onData((data) => {
              if (!view.readOnly) view.write(data);
            }),
            emulator.onBinary((data) => {
              if (!view.readOnly) view.write(binaryStringBytes(data));
            }),
            emulator.onResize(({ cols, rows }) => view.resize(cols, rows)),
            // The pacer hands the output to the emulator in frame-sized slices and counts it
            // consumed (acknowledged) only while what waits for the emulator stays bounded, so a
            // big `cat` holds the terminal back instead of piling up in the page.
            view.onPacedData
              ? view.onPacedData((bytes, done) => {
                  probe.arrived(bytes.byteLength);
                  pacer.push(bytes, done);
                })
              : view.onData((bytes) => {
                  probe.arrived(bytes.byteLength);
                  pacer.push(bytes, () => {});
                }),
            view.onStatus(() => report(view)),
            view.onReadOnly((readOnly) => {
              emulator.setReadOnly(readOnly);
              setState((s) => ({ ...s, readOnly }));
            }),
            view.onExit((code) => setState((s) => ({ ...s, exitCode: code }))),
          );
          report(view);
        },
        (error: unknown) => {
          if (removed) return;
          setState((s) => ({ ...s, status: 'closed', openFailure: openFailureText(error) }));
          onStatusRef.current('closed');
        },
      );
    }, 0);

    let fitTimer: ReturnType<typeof setTimeout> | null = null;
    const observer = new ResizeObserver(() => {
      if (fitTimer !== null) clearTimeout(fitTimer);
      fitTimer = setTimeout(() => {
        fitTimer = null;
        tryFit(emulator, host);
      }, FIT_DELAY_MS);
    });
    observer.observe(host);

    return () => {
      removed = true;
      clearTimeout(opening);
      if (fitTimer !== null) clearTimeout(fitTimer);
      observer.disconnect();
      host.removeEventListener('keydown', keepShortcutsInTerminal);
      for (const off of offs) off();
      viewRef.current?.detach();
      viewRef.current = null;
      unprobe();
      pacer.dispose();
      emulator.dispose();
      emulatorRef.current = null;
    };
  }, [connection, name]);

  useEffect(() => {
    emulatorRef.current?.setTheme(terminalThemes[theme]);
  }, [theme]);

  useEffect(() => {
    const emulator = emulatorRef.current;
    const host = element.current;
    if (!visible || !emulator || !host) return;
    tryFit(emulator, host);
    emulator.focus();
  }, [visible]);

  const notice = state.openFailure
    ? { text: state.openFailure, busy: false, canReconnect: false }
    : terminalNotice(state.status, state.reason, state.exitCode);

  return (
    <div className="flex h-full min-h-0 flex-col">
      {state.readOnly && state.status === 'open' && (
        <div className="flex items-center gap-1.5 border-b border-border px-3 py-1 text-xs text-muted-foreground">
          <LockIcon aria-hidden className="size-3.5" />
          Read-only while the agent works.
        </div>
      )}
      {notice && (
        <div role="status" className="flex items-center gap-2 border-b border-border px-3 py-1.5 text-xs text-muted-foreground">
          {notice.busy && <Spinner className="size-3" />}
          <span className="min-w-0 flex-1">{notice.text}</span>
          {notice.canReconnect && (
            <Button size="xs" variant="outline" onClick={() => void viewRef.current?.reconnect()}>
              <RefreshCwIcon aria-hidden />
              Reconnect
            </Button>
          )}
        </div>
      )}
      <div className="min-h-0 flex-1 py-1 pl-2" style={{ background: terminalThemes[theme].background }}>
        <div ref={element} data-testid="terminal-screen" className="h-full w-full" />
      </div>
    </div>
  );
}
