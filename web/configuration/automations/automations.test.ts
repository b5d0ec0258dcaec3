import { afterEach, describe, expect, it, vi } from 'vitest';
import { httpError } from '../shared/testing';
import { filteredSummary, groupByDay, runStateText } from './activity';
import type { AppEvent } from './catalog';
import { parseSchedule, scheduleLabel, switchKind, writeSchedule, zoneLabel, type Schedule } from './cron';
import { defaultDefinition, readDefinition, repoSlug, seedDefinition, type Definition, type Trigger } from './definition';
import { exportText, importText, NOT_AN_EXPORT } from './exchange';
import { availableFields, changeOperator, changeValue, newCondition, OPERATORS, shortEventLabel, toggleEvent } from './filters';
import exportFixture from './fixtures/export.json?raw';
import type { Run } from './model';
import { inText, instantOf, nextRun, nextRunLine } from './nextRun';
import { fieldProblem, problemPlace } from './problems';
import { disabledNotice, durationText, memorySizeText, parsePullRequest, runsStripLabel, utf8Size, whenSummary, whereSummary } from './texts';

describe('schedules', () => {
  it.each<[string, Schedule, string]>([
    ['0 * * * *', { kind: 'hourly', minute: 0 }, 'Every hour, on the hour'],
    ['5 * * * *', { kind: 'hourly', minute: 5 }, 'Every hour at :05'],
    ['0 0 * * *', { kind: 'daily', minute: 0, hour: 0 }, 'Every day at 12:00 AM'],
    ['15 12 * * *', { kind: 'daily', minute: 15, hour: 12 }, 'Every day at 12:15 PM'],
    ['0 9 * * 1-5', { kind: 'weekdays', minute: 0, hour: 9 }, 'Every weekday at 9:00 AM'],
    ['30 9 * * 1,3,5', { kind: 'weekly', minute: 30, hour: 9, days: [1, 3, 5] }, 'Mondays, Wednesdays and Fridays at 9:30 AM'],
    ['0 18 * * 5,0,5', { kind: 'weekly', minute: 0, hour: 18, days: [0, 5] }, 'Sundays and Fridays at 6:00 PM'],
    ['0 7 * * 6', { kind: 'weekly', minute: 0, hour: 7, days: [6] }, 'Saturdays at 7:00 AM'],
    ['30 9 1 * *', { kind: 'custom', cron: '30 9 1 * *' }, 'Custom: 30 9 1 * *'],
    ['*/5 * * * *', { kind: 'custom', cron: '*/5 * * * *' }, 'Custom: */5 * * * *'],
    ['60 9 * * *', { kind: 'custom', cron: '60 9 * * *' }, 'Custom: 60 9 * * *'],
    ['0 24 * * *', { kind: 'custom', cron: '0 24 * * *' }, 'Custom: 0 24 * * *'],
    ['0 9 * * 1-3', { kind: 'custom', cron: '0 9 * * 1-3' }, 'Custom: 0 9 * * 1-3'],
    ['0 9 * * 7', { kind: 'custom', cron: '0 9 * * 7' }, 'Custom: 0 9 * * 7'],
    ['0 * * * 1', { kind: 'custom', cron: '0 * * * 1' }, 'Custom: 0 * * * 1'],
    [' 0 9 * * ', { kind: 'custom', cron: '0 9 * *' }, 'Custom: 0 9 * *'],
  ])('%j', (cron, schedule, label) => {
    expect(parseSchedule(cron)).toEqual(schedule);
    expect(scheduleLabel(schedule)).toBe(label);
  });

  it.each<[Schedule, string]>([
    [{ kind: 'hourly', minute: 7 }, '7 * * * *'],
    [{ kind: 'daily', minute: 0, hour: 13 }, '0 13 * * *'],
    [{ kind: 'weekdays', minute: 45, hour: 8 }, '45 8 * * 1-5'],
    [{ kind: 'weekly', minute: 0, hour: 9, days: [5, 1, 5] }, '0 9 * * 1,5'],
    [{ kind: 'weekly', minute: 0, hour: 9, days: [] }, '0 9 * * 1'],
    [{ kind: 'custom', cron: '  */10 * * * *  ' }, '*/10 * * * *'],
  ])('writes %j as %j', (schedule, cron) => {
    expect(writeSchedule(schedule)).toBe(cron);
  });

  it('switching kinds keeps the time; weekly starts on Monday; custom keeps the text', () => {
    expect(switchKind(parseSchedule('30 7 * * *'), 'weekly')).toEqual({ kind: 'weekly', minute: 30, hour: 7, days: [1] });
    expect(switchKind(parseSchedule('30 9 * * 1,3,5'), 'custom')).toEqual({ kind: 'custom', cron: '30 9 * * 1,3,5' });
    expect(scheduleLabel({ kind: 'weekly', minute: 0, hour: 9, days: [] })).toBe('Mondays at 9:00 AM');
  });

  it('labels zones by their last segment and offset', () => {
    const winter = new Date('2025-01-15T12:00:00Z');
    const summer = new Date('2025-07-15T12:00:00Z');
    expect(zoneLabel('America/New_York', winter)).toBe('New York (GMT-5)');
    expect(zoneLabel('America/New_York', summer)).toBe('New York (GMT-4)');
    expect(zoneLabel('Asia/Kolkata', summer)).toBe('India (GMT+5:30)');
    expect(zoneLabel('Asia/Calcutta', summer)).toBe('India (GMT+5:30)');
    expect(zoneLabel('Not/A_Zone', summer)).toBe('A Zone');
  });
});

describe('next run', () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  const at = (iso: string) => Date.parse(iso);
  const daily9 = parseSchedule('0 9 * * *');

  it.each([
    // New York springs forward on 9 March 2025 and falls back on 2 November 2025.
    ['America/New_York', daily9, '2025-03-08T15:00:00Z', '2025-03-09T13:00:00Z'],
    ['America/New_York', daily9, '2025-11-01T14:00:00Z', '2025-11-02T14:00:00Z'],
    // A wall-clock time inside the skipped hour is read with the offset from before the change (1:30 EST).
    ['America/New_York', parseSchedule('30 2 * * *'), '2025-03-08T08:00:00Z', '2025-03-09T06:30:00Z'],
    // Berlin changes on 30 March and 26 October 2025.
    ['Europe/Berlin', daily9, '2025-03-29T09:00:00Z', '2025-03-30T07:00:00Z'],
    ['Europe/Berlin', daily9, '2025-10-25T08:00:00Z', '2025-10-26T08:00:00Z'],
    // The repeated hour of the fall-back night fires once, at its second occurrence (CET).
    ['Europe/Berlin', parseSchedule('30 2 * * *'), '2025-10-25T12:00:00Z', '2025-10-26T01:30:00Z'],
    // Hourly across the spring-forward gap: 01:00, then 03:00 local.
    ['Europe/Berlin', parseSchedule('0 * * * *'), '2025-03-30T00:30:00Z', '2025-03-30T01:00:00Z'],
    // Weekdays from Friday evening go to Monday; weekly picks the next chosen day.
    ['Europe/Berlin', parseSchedule('0 9 * * 1-5'), '2025-03-28T17:00:00Z', '2025-03-31T07:00:00Z'],
    ['America/New_York', parseSchedule('30 9 * * 1,3,5'), '2025-03-10T14:00:00Z', '2025-03-12T13:30:00Z'],
  ])('%s %j from %s', (zone, schedule, now, expected) => {
    vi.useFakeTimers({ now: at(now) });
    expect(new Date(nextRun(schedule, zone, Date.now()) ?? 0).toISOString()).toBe(new Date(at(expected)).toISOString());
  });

  it('custom schedules and unknown zones have none', () => {
    expect(nextRun(parseSchedule('30 9 1 * *'), 'UTC', Date.now())).toBeNull();
    expect(nextRun(daily9, 'Nowhere/Else', Date.now())).toBeNull();
  });

  it('converts wall-clock times with the zone offset read twice', () => {
    expect(new Date(instantOf(2025, 7, 1, 9, 0, 'America/New_York')).toISOString()).toBe('2025-07-01T13:00:00.000Z');
    expect(new Date(instantOf(2025, 1, 1, 9, 0, 'Asia/Kolkata')).toISOString()).toBe('2025-01-01T03:30:00.000Z');
  });

  it.each([
    [30_000, 'in a minute'],
    [60_000, 'in a minute'],
    [61_000, 'in 1m'],
    [59 * 60_000 + 59_000, 'in 59m'],
    [3_600_000 + 5 * 60_000, 'in 1h 5m'],
    [86_400_000, 'in 1 day'],
    [3 * 86_400_000 + 1, 'in 3 days'],
  ])('%d ms reads %j', (ms, text) => {
    expect(inText(ms)).toBe(text);
  });

  it('writes the line in the trigger zone', () => {
    const now = at('2025-03-08T15:00:00Z');
    expect(nextRunLine(daily9, '0 9 * * *', 'America/New_York', now, 'en-US')).toBe('Next: Tomorrow, 9:00 AM (in 22h 0m) · 0 9 * * * · at most once an hour');
    expect(nextRunLine(parseSchedule('0 18 * * *'), '0 18 * * *', 'America/New_York', now, 'en-US')).toBe('Next: Today, 6:00 PM (in 8h 0m) · 0 18 * * * · at most once an hour');
    expect(nextRunLine(parseSchedule('0 9 * * 3'), '0 9 * * 3', 'America/New_York', now, 'en-US')).toBe('Next: Wed, 12 Mar, 9:00 AM (in 3 days) · 0 9 * * 3 · at most once an hour');
    expect(nextRunLine(parseSchedule('0 9 1 * *'), '0 9 1 * *', 'UTC', now)).toBeNull();
  });
});

describe('filters', () => {
  const events: AppEvent[] = [
    { id: 'pull_request.opened', label: 'Pull request opened', fields: [
      { id: 'base', label: 'Base branch', kind: 'string' },
      { id: 'labels', label: 'Labels', kind: 'string[]' },
      { id: 'draft', label: 'Draft', kind: 'boolean' },
      { id: 'author_type', label: 'Author', kind: 'enum', options: ['user', 'bot'] },
    ] },
    { id: 'pull_request.comment', label: 'Comment on a pull request', fields: [
      { id: 'labels', label: 'Labels', kind: 'string[]' },
      { id: 'base', label: 'Base branch', kind: 'string' },
    ] },
  ];

  it.each([
    ['string', ['equals', 'contains', 'starts_with', 'one_of', 'not_one_of', 'matches']],
    ['string[]', ['contains', 'one_of', 'not_one_of', 'equals']],
    ['boolean', ['equals']],
    ['enum', ['equals', 'one_of', 'not_one_of']],
  ] as const)('%s offers %j', (kind, ops) => {
    expect(OPERATORS[kind]).toEqual(ops);
  });

  it('offers the fields of the first event that all chosen events share, in its order', () => {
    expect(availableFields(events, ['pull_request.opened']).map((f) => f.id)).toEqual(['base', 'labels', 'draft', 'author_type']);
    expect(availableFields(events, ['pull_request.opened', 'pull_request.comment']).map((f) => f.id)).toEqual(['base', 'labels']);
    expect(availableFields(events, [])).toEqual([]);
  });

  it('new conditions take the next unused field with its default value, up to 20', () => {
    const fields = availableFields(events, ['pull_request.opened']);
    const first = newCondition(fields, [])!;
    expect(first).toEqual({ field: 'base', op: 'equals', value: '' });
    expect(newCondition(fields, [first, { field: 'labels', op: 'contains', value: '' }])).toEqual({ field: 'draft', op: 'equals', value: 'false' });
    expect(newCondition(fields.slice(3), [])).toEqual({ field: 'author_type', op: 'equals', value: 'user' });
    expect(newCondition(fields, Array.from({ length: 20 }, () => first))).toBeNull();
  });

  it('list operators take comma-separated values; the value holds 500 characters', () => {
    const listed = changeValue(changeOperator({ field: 'base', op: 'equals', value: 'main' }, 'one_of'), ' main, ,release ,');
    expect(listed).toEqual({ field: 'base', op: 'one_of', value: ['main', 'release'] });
    expect(changeOperator(listed, 'contains')).toEqual({ field: 'base', op: 'contains', value: 'main, release' });
    expect((changeValue({ field: 'base', op: 'equals', value: '' }, 'x'.repeat(600)).value as string).length).toBe(500);
  });

  it('toggling events keeps one and drops conditions on fields that went away', () => {
    const trigger: Extract<Trigger, { type: 'event' }> = { type: 'event', app: 'github', events: ['pull_request.opened'], filters: [{ field: 'draft', op: 'equals', value: 'true' }, { field: 'base', op: 'equals', value: 'main' }] };
    const both = toggleEvent(trigger, events, 'pull_request.comment');
    expect(both.events).toEqual(['pull_request.opened', 'pull_request.comment']);
    expect(both.filters).toEqual([{ field: 'base', op: 'equals', value: 'main' }]);
    const single = toggleEvent({ ...trigger, filters: [] }, events, 'pull_request.opened');
    expect(single.events).toEqual(['pull_request.opened']);
  });

  it.each([
    ['Pull request opened', 'is opened'],
    ['Comment on a pull request', 'gets a comment'],
    ['Review submitted', 'gets a review'],
    ['Check failed on a pull request', 'has a failed check'],
    ['Push', 'Push'],
  ])('%j reads %j', (label, short) => {
    expect(shortEventLabel(label)).toBe(short);
  });
});

describe('export and import', () => {
  const fixture = exportFixture.trimEnd();
  const saved: Definition & { id: string } = {
    id: 'auto-7',
    enabled: true,
    effort: 'high',
    model: 'dev-model',
    tools: [{ type: 'memories' }, { type: 'pr.comment' }],
    name: 'Review new pull requests',
    prompt: 'Review the pull request and comment on risky changes.',
    target: { repos: [{ branch: 'main', url: 'https://github.com/acme/web.git' }, { url: 'https://github.com/acme/api.git' }], kind: 'repos' },
    triggers: [
      { timezone: 'Europe/Berlin', type: 'schedule', cron: '30 9 * * 1,3,5' },
      { filters: [{ value: ['main', 'release'], field: 'base', op: 'one_of' }, { op: 'equals', field: 'draft', value: 'false' }], scope: { repo: 'acme/web' }, events: ['pull_request.opened', 'pull_request.synchronize'], app: 'github', type: 'event' },
      { match: '"action":\\s*"deploy"', type: 'webhook' },
    ],
  };

  it('writes the export form exactly, without id or enabled', () => {
    expect(exportText(readDefinition(saved))).toBe(fixture);
  });

  it('import reproduces the definition switched off', () => {
    const result = importText(fixture, 'UTC');
    expect(result).toEqual({ ok: true, definition: { ...readDefinition(saved), enabled: false } });
  });

  it.each(['not json', '[]', '{"kind":"other","name":"x"}', '{"kind":"vantorelle.automation"}', '{"kind":"vantorelle.automation","name":5}'])('refuses %j', (text) => {
    expect(importText(text)).toEqual({ ok: false, message: NOT_AN_EXPORT });
  });

  it('an import without triggers gets the default schedule; unusable parts are left out', () => {
    const result = importText('{"kind":"vantorelle.automation","name":"N","triggers":[],"target":{"kind":"repos","repos":[]},"tools":[{"type":""},{}]}', 'Asia/Tokyo');
    expect(result).toEqual({ ok: true, definition: { name: 'N', enabled: false, prompt: '', target: { kind: 'none' }, triggers: [{ type: 'schedule', cron: '0 9 * * 1-5', timezone: 'Asia/Tokyo' }], tools: [] } });
  });

  it('keeps at most one webhook trigger and forces seeds off', () => {
    const seeded = seedDefinition({ name: 'x', enabled: true, triggers: [{ type: 'webhook' }, { type: 'webhook', match: 'a' }] });
    expect(seeded.triggers).toEqual([{ type: 'webhook' }]);
    expect(seeded.enabled).toBe(false);
    expect(defaultDefinition('UTC')).toEqual({ name: 'Untitled automation', enabled: false, prompt: '', target: { kind: 'none' }, triggers: [{ type: 'schedule', cron: '0 9 * * 1-5', timezone: 'UTC' }], tools: [] });
  });
});

describe('save problems', () => {
  const problem = (field?: string) => httpError(400, { error: { code: 'invalid_input', message: 'Not allowed', ...(field !== undefined ? { details: { field } } : {}) } });
  it.each([
    ['triggers[0].cron', 'when'],
    ['target.repos', 'where'],
    ['tools[1]', 'with'],
    ['name', 'name'],
    ['prompt', 'do'],
    [undefined, 'do'],
  ])('%s is shown under %s', (field, place) => {
    const found = fieldProblem(problem(field));
    expect(found).toEqual({ field: field ?? '', message: 'Not allowed' });
    expect(problemPlace(found!.field)).toBe(place);
  });

  it('other failures are not field problems', () => {
    expect(fieldProblem(httpError(400, { error: { code: 'invalid_json', message: 'x' } }))).toBeNull();
    expect(fieldProblem(httpError(409, { error: { code: 'invalid_input', message: 'x' } }))).toBeNull();
    expect(fieldProblem(new Error('offline'))).toBeNull();
  });
});

describe('cards, tests, memory and activity', () => {
  it('summarises when and where', () => {
    expect(whenSummary([{ type: 'event', app: 'github', events: ['pull_request.opened', 'pull_request.review_requested'] }])).toBe('A pull request opened or review requested');
    expect(whenSummary([{ type: 'webhook' }])).toBe('When its URL is called');
    expect(whenSummary([])).toBe('No trigger');
    expect(whereSummary({ kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git' }, { url: 'git@gitlab.com:acme/platform/api.git' }] })).toBe('acme/web, acme/platform/api');
    expect(whereSummary({ kind: 'environment', id: 'e' })).toBe('an environment');
    expect(whereSummary({ kind: 'none' })).toBe('no repository');
    expect(repoSlug('https://gitea.acme.dev/team/app/')).toBe('team/app');
    expect(disabledNotice('Turned off after 5 failed runs')).toBe('Paused itself after 5 failed runs. Turn it on to try again.');
  });

  it.each([
    ['42', 42], [' #42 ', 42], ['https://github.com/acme/web/pull/17', 17], ['https://github.com/acme/web/pull/17#discussion_r1', 17],
    ['https://github.com/acme/web/pull/17/files', 17], ['0', null], ['-3', null], ['4.5', null], ['abc', null], ['', null],
  ])('pull request %j → %s', (text, n) => {
    expect(parsePullRequest(text)).toBe(n);
  });

  it('measures memory in UTF-8 bytes against 64 KiB', () => {
    expect(utf8Size('a'.repeat(65_536))).toBe(65_536);
    expect(utf8Size('é'.repeat(32_768) + 'x')).toBe(65_537);
    expect(memorySizeText(65_536)).toBe('64.0 KiB of 64 KiB');
    expect(memorySizeText(1536)).toBe('1.5 KiB of 64 KiB');
  });

  it.each([
    [null, '—'], [200, '1s'], [59_999, '59s'], [60_000, '1 min'], [3_599_999, '59 min'], [3_600_000 + 5 * 60_000, '1h 05m'],
  ])('duration %s reads %j', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it('labels the runs strip', () => {
    expect(runsStripLabel([])).toBe('No runs yet');
    expect(runsStripLabel(['succeeded', 'failed', 'succeeded', 'filtered'])).toBe("Last 4 runs: 2 done, 1 failed, 1 didn't match");
  });

  it('groups runs by day and folds the ones that did not match', () => {
    const now = new Date(2025, 5, 15, 18, 0);
    const run = (id: string, day: number, status: Run['status'], reason?: string): Run => ({
      id, status, startedAt: new Date(2025, 5, day, 10, Number(id.slice(1))).toISOString(), ...(reason ? { reason } : {}),
    });
    const groups = groupByDay([
      run('r1', 15, 'succeeded'), run('r2', 15, 'filtered', 'base is not main'), run('r3', 15, 'filtered', 'draft'),
      run('r4', 15, 'filtered', 'base is not main'), run('r5', 15, 'filtered', 'label'), run('r6', 14, 'failed'), run('r7', 2, 'skipped', 'already running'),
    ], now, 'en-US');
    expect(groups.map((g) => g.heading)).toEqual(['Today', 'Yesterday', 'Jun 2']);
    expect(groups[0]!.items.map((i) => (i.kind === 'run' ? i.run.id : i.summary))).toEqual(['r1', "4 events didn't match: base is not main, draft"]);
    expect(filteredSummary([run('r9', 1, 'filtered')])).toBe("1 event didn't match");
    expect(runStateText({ id: 'x', status: 'succeeded', startedAt: '2025-01-01T00:00:00Z', finishedAt: '2025-01-01T00:02:10Z' })).toBe('Done in 2 min');
    expect(runStateText({ id: 'x', status: 'failed', startedAt: '' })).toBe('Failed — see the task');
    expect(runStateText({ id: 'x', status: 'filtered', startedAt: '', reason: 'draft' })).toBe("Didn't run — draft");
  });
});
