import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resourceCache } from '../../shell';
import { deferred } from '../shared/testing';
import { AutomationEditor } from './AutomationEditor';
import { AutomationsScreen } from './AutomationsScreen';
import { automationsApi } from './automationsApi';
import { automationKey } from './cacheKeys';
import { readCatalog } from './catalog';
import { readSaved, type SavedAutomation } from './model';

const automation = (name: string) => readSaved({ id: 'a1', name, instructions: 'Sum up the day', triggers: [], tools: [] }) as SavedAutomation;

beforeEach(() => {
  vi.spyOn(automationsApi, 'catalog').mockRejectedValue(new Error('not in this test'));
});
afterEach(cleanup);

function open() {
  render(
    <MemoryRouter>
      <AutomationEditor automationId="a1" />
    </MemoryRouter>,
  );
}
const nameField = () => screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;

describe('the builder of a saved automation', () => {
  it.each([
    { what: 'nothing was changed yet: the newer answer replaces the kept one', typed: null, shown: 'Daily digest (renamed)' },
    { what: 'the user already typed: the user’s name stays', typed: 'My digest', shown: 'My digest' },
  ])('opens on the kept automation at once; when $what', async ({ typed, shown }) => {
    resourceCache.set(automationKey('a1'), automation('Daily digest'));
    const fresh = deferred<SavedAutomation>();
    vi.spyOn(automationsApi, 'get').mockReturnValue(fresh.promise);
    open();
    expect(nameField().value).toBe('Daily digest');
    if (typed !== null) fireEvent.change(nameField(), { target: { value: typed } });
    await act(async () => fresh.resolve(automation('Daily digest (renamed)')));
    expect(nameField().value).toBe(shown);
    expect(resourceCache.get<SavedAutomation>(automationKey('a1'))?.name).toBe('Daily digest (renamed)');
  });
});

/** The builder at a path, as the app's routes show it. */
function openAt(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/agent/automations/:automationId" element={<AutomationsScreen />} />
        <Route path="/agent/automations" element={<p>The list</p>} />
      </Routes>
    </MemoryRouter>,
  );
}
const footer = () => screen.getByRole('contentinfo').textContent;
const type = (value: string) => fireEvent.change(nameField(), { target: { value } });

describe('a save while the user types', () => {
  afterEach(() => vi.useRealTimers());
  // The service answers with its own form of what was sent (here, the name trimmed).
  const answered = (name: string) => automation(name.trim());

  it.each([
    { what: 'a saved automation', path: '/agent/automations/a1', send: 'update' as const },
    { what: 'a new automation', path: '/agent/automations/new', send: 'create' as const },
  ])('$what: what was typed since Save stays and is still to be saved; with nothing typed the builder takes the answer', async ({ path, send }) => {
    vi.useFakeTimers();
    resourceCache.set(automationKey('a1'), automation('Daily digest'));
    vi.spyOn(automationsApi, 'get').mockReturnValue(new Promise(() => {}));
    const [first, second] = [deferred<SavedAutomation>(), deferred<SavedAutomation>()];
    const answers = [first.promise, second.promise];
    const next = () => answers.shift() ?? Promise.reject(new Error('no third save in this test'));
    const create = vi.spyOn(automationsApi, 'create').mockImplementation(next);
    const update = vi.spyOn(automationsApi, 'update').mockImplementation(next);
    openAt(path);
    type(' Weekly digest ');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    type(' Weekly digest, typed on ');
    await act(async () => first.resolve(answered(' Weekly digest ')));
    expect(nameField().value).toBe(' Weekly digest, typed on ');
    expect(screen.getByRole('status').textContent).toBe('Saved');
    await act(() => vi.advanceTimersByTimeAsync(2600));
    expect(footer()).toContain('Unsaved changes');
    // The next save sends what was typed, to the saved automation; nothing typed since: its answer is shown.
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(update).toHaveBeenLastCalledWith('a1', expect.objectContaining({ name: ' Weekly digest, typed on ' }));
    await act(async () => second.resolve(answered(' Weekly digest, typed on ')));
    expect(nameField().value).toBe('Weekly digest, typed on');
    await act(() => vi.advanceTimersByTimeAsync(2600));
    expect(footer()).toContain('All changes saved');
    expect([create.mock.calls.length, update.mock.calls.length]).toEqual(send === 'create' ? [1, 1] : [0, 2]);
  });
});

it('a first save that answers after the user left the builder does not take them back to it', async () => {
  const answer = deferred<SavedAutomation>();
  vi.spyOn(automationsApi, 'create').mockReturnValue(answer.promise);
  openAt('/agent/automations/new');
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  fireEvent.click(screen.getByRole('link', { name: '← Automations' }));
  await act(async () => answer.resolve(automation('Untitled automation')));
  expect(screen.getByText('The list')).toBeTruthy();
  expect(screen.queryByRole('textbox', { name: 'Name' })).toBeNull();
});

describe('removing a row above another', () => {
  const fields = [
    { id: 'author', label: 'Author', kind: 'string' },
    { id: 'label', label: 'Label', kind: 'string' },
  ];
  const catalog = readCatalog({ apps: [{ id: 'github', name: 'GitHub', category: 'git', connected: true, events: [{ id: 'pull_request.opened', label: 'Pull request opened', fields }] }] });
  const withTriggers = (triggers: unknown[]) => readSaved({ id: 'a1', name: 'Rows', instructions: '', triggers, tools: [] }) as SavedAutomation;

  const listConditions = (...filters: unknown[]) => [{ type: 'event', app: 'github', events: ['pull_request.opened'], filters }];
  const authors = { field: 'author', op: 'one_of', value: ['ana', 'bo'] };
  const labels = { field: 'label', op: 'not_one_of', value: ['wip'] };
  const custom = { type: 'schedule', cron: '*/5 * * * *', timezone: 'UTC' };
  const daily = { type: 'schedule', cron: '0 9 * * *', timezone: 'UTC' };

  it.each([
    {
      what: 'a list condition: the one below shows its own values',
      triggers: listConditions(authors, labels),
      left: listConditions(labels),
      remove: () => screen.getAllByRole('button', { name: 'Remove the condition' })[0]!,
      shown: () => (screen.getByRole('textbox', { name: 'Value' }) as HTMLInputElement).value,
      expected: 'wip',
    },
    {
      what: 'a custom schedule: the schedule below keeps its own kind',
      triggers: [custom, daily],
      left: [daily],
      remove: () => screen.getAllByRole('button', { name: 'Remove: On a schedule' })[0]!,
      shown: () => (screen.getByRole('combobox', { name: 'How often' }) as HTMLSelectElement).value,
      expected: 'daily',
    },
  ])('$what', async ({ triggers, left, remove, shown, expected }) => {
    vi.spyOn(automationsApi, 'catalog').mockResolvedValue(catalog);
    resourceCache.set(automationKey('a1'), withTriggers(triggers));
    vi.spyOn(automationsApi, 'get').mockReturnValue(new Promise(() => {}));
    const update = vi.spyOn(automationsApi, 'update').mockReturnValue(new Promise(() => {}));
    open();
    await act(async () => {});
    fireEvent.click(remove());
    expect(shown()).toBe(expected);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    // What is sent is the definition alone: nothing the page keeps to tell its rows apart.
    expect(update.mock.calls[0]?.[1].triggers).toEqual(left);
  });
});
