import { describe, expect, it } from 'vitest';
import { errorCode, errorText } from './apiError';
import { relativeTime } from './relativeTime';
import { isAdministrator, isTeamLead } from './roles';
import { httpError } from './testing';

describe('error texts', () => {
  const FALLBACK = 'It failed.';
  it.each([
    ['message first', { message: 'top', error: { message: 'inner' } }, ['message', 'error.message'], 'top'],
    ['nested when no message', { error: { message: 'inner' } }, ['message', 'error.message'], 'inner'],
    ['nested first', { message: 'top', error: { message: 'inner' } }, ['error.message', 'message'], 'inner'],
    ['plain error text last', { error: 'plain' }, ['error.message', 'message', 'error'], 'plain'],
    ['empty texts do not count', { message: '', error: { message: '  ' } }, ['message', 'error.message'], FALLBACK],
    ['non-text values do not count', { message: 42 }, ['message'], FALLBACK],
    ['a source not asked for is ignored', { error: 'plain' }, ['error.message'], FALLBACK],
  ] as const)('%s', (_, body, sources, expected) => {
    expect(errorText(httpError(400, body), FALLBACK, sources)).toBe(expected);
  });

  it('falls back for failures without an answer body', () => {
    expect(errorText(new Error('Network Error'), FALLBACK, ['message'])).toBe(FALLBACK);
    expect(errorText(httpError(502, 'Bad gateway'), FALLBACK, ['message'])).toBe(FALLBACK);
  });

  it('reads error.code', () => {
    expect(errorCode(httpError(404, { error: { code: 'plugins_off' } }))).toBe('plugins_off');
    expect(errorCode(httpError(404, { error: 'plugins_off' }))).toBeUndefined();
  });
});

describe('relativeTime', () => {
  const now = new Date(2025, 5, 15, 12, 0, 0);
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  it.each([
    [ago(59_999), 'just now'],
    [ago(60_000), '1m ago'],
    [ago(59 * 60_000 + 59_999), '59m ago'],
    [ago(3_600_000), '1h ago'],
    [ago(23 * 3_600_000 + 3_599_999), '23h ago'],
    [ago(86_400_000), '1d ago'],
    [ago(6 * 86_400_000 + 86_399_999), '6d ago'],
    ['not a date', ''],
    [undefined, ''],
  ])('%s → %s', (value, expected) => {
    expect(relativeTime(value, now, 'en-US')).toBe(expected);
  });

  it('shows the date from a week on, with the year only when it differs', () => {
    expect(relativeTime(new Date(2025, 5, 8, 11, 0).toISOString(), now, 'en-US')).toBe('Jun 8');
    expect(relativeTime(new Date(2024, 11, 30).toISOString(), now, 'en-US')).toBe('Dec 30, 2024');
  });
});

describe('roles', () => {
  it.each([
    [{ roles: 'Admin' }, true, false],
    [{ roles: ['member', 'ADMINISTRATOR'] }, true, false],
    [{ roles: ['teamlead'] }, false, true],
    [{ roles: 'team_lead' }, false, true],
    [{ roles: ['administrators', 'lead'] }, false, false],
    [{ roles: [1, null] }, false, false],
    [{}, false, false],
    [null, false, false],
  ])('%j → admin %s, team lead %s', (user, admin, lead) => {
    expect(isAdministrator(user)).toBe(admin);
    expect(isTeamLead(user)).toBe(lead);
  });
});
