import { describe, expect, it } from 'vitest';
import { IdeFileError } from '../connection/errors';
import { openFailureText, terminalNotice } from './notice';

describe('terminalNotice', () => {
  it.each([
    { status: 'open', reason: undefined, code: null, expected: null },
    { status: 'connecting', reason: undefined, code: null, expected: { text: 'Starting the terminal…', busy: true, canReconnect: false } },
    { status: 'reconnecting', reason: undefined, code: null, expected: { text: 'Connection lost. Reconnecting…', busy: true, canReconnect: false } },
    { status: 'exited', reason: undefined, code: null, expected: { text: 'The shell ended.', busy: false, canReconnect: false } },
    { status: 'exited', reason: undefined, code: 3, expected: { text: 'The shell exited with code 3.', busy: false, canReconnect: false } },
    { status: 'exited', reason: undefined, code: 0, expected: { text: 'The shell exited with code 0.', busy: false, canReconnect: false } },
    { status: 'closed', reason: undefined, code: null, expected: { text: 'The terminal is disconnected.', busy: false, canReconnect: true } },
    { status: 'closed', reason: 'refused', code: null, expected: { text: 'The terminal is disconnected.', busy: false, canReconnect: true } },
    { status: 'closed', reason: 'idle', code: null, expected: { text: 'Disconnected after a period of inactivity.', busy: false, canReconnect: true } },
    { status: 'closed', reason: 'paused', code: null, expected: { text: 'The workspace paused.', busy: false, canReconnect: true } },
    { status: 'closed', reason: 'revoked', code: null, expected: { text: 'This IDE session was ended.', busy: false, canReconnect: true } },
    {
      status: 'closed',
      reason: 'too_many_terminals',
      code: null,
      expected: { text: 'A workspace can have at most 6 terminals. Close one to open another.', busy: false, canReconnect: false },
    },
    {
      status: 'closed',
      reason: 'too_many_sockets',
      code: null,
      expected: { text: 'This terminal is open in too many places. Close it elsewhere first.', busy: false, canReconnect: false },
    },
  ] as const)('$status $reason $code', ({ status, reason, code, expected }) => {
    expect(terminalNotice(status, reason, code)).toEqual(expected);
  });
});

describe('openFailureText', () => {
  it.each([
    {
      name: "the host's too_many_terminals error",
      error: new IdeFileError(409, 'too_many_terminals', 'At most 6 terminals (too_many_terminals)'),
      expected: 'A workspace can have at most 6 terminals. Close one to open another.',
    },
    {
      name: 'a raw host error',
      error: { status: 409, code: 'too_many_sockets', message: 'Terminal 2 is open in 4 places' },
      expected: "Couldn't open the terminal: Terminal 2 is open in 4 places",
    },
    { name: 'a plain text', error: 'bridge gone', expected: "Couldn't open the terminal: bridge gone" },
  ])('$name', ({ error, expected }) => {
    expect(openFailureText(error)).toBe(expected);
  });
});
