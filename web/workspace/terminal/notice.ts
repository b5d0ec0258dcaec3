import { isLocalError } from './localTerminalConnection';
import type { TerminalStatus } from './types';

export const TOO_MANY_TERMINALS_TEXT = 'A workspace can have at most 6 terminals. Close one to open another.';

const closeReasonTexts: Record<string, string> = {
  too_many_terminals: TOO_MANY_TERMINALS_TEXT,
  too_many_sockets: 'This terminal is open in too many places. Close it elsewhere first.',
  paused: 'The workspace paused.',
  idle: 'Disconnected after a period of inactivity.',
  revoked: 'This IDE session was ended.',
};
const NO_RECONNECT = new Set(['too_many_terminals', 'too_many_sockets']);

export interface TerminalNotice {
  text: string;
  busy: boolean;
  canReconnect: boolean;
}

/** The line above a terminal screen for its connection's state; null while it is open. */
export function terminalNotice(status: TerminalStatus, reason: string | undefined, exitCode: number | null): TerminalNotice | null {
  switch (status) {
    case 'open':
      return null;
    case 'connecting':
      return { text: 'Starting the terminal…', busy: true, canReconnect: false };
    case 'reconnecting':
      return { text: 'Connection lost. Reconnecting…', busy: true, canReconnect: false };
    case 'exited':
      return {
        text: exitCode === null ? 'The shell ended.' : `The shell exited with code ${String(exitCode)}.`,
        busy: false,
        canReconnect: false,
      };
    case 'closed':
      return {
        text: (reason !== undefined ? closeReasonTexts[reason] : undefined) ?? 'The terminal is disconnected.',
        busy: false,
        canReconnect: reason === undefined || !NO_RECONNECT.has(reason),
      };
  }
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (isLocalError(error) && typeof error.message === 'string') return error.message;
  return String(error);
}

/** The notice that replaces the usual one when a terminal could not be opened. */
export function openFailureText(error: unknown): string {
  const message = messageOf(error);
  if (message.includes('too_many_terminals')) return TOO_MANY_TERMINALS_TEXT;
  return `Couldn't open the terminal: ${message}`;
}
