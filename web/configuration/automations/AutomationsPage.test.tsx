import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetSessionState, resourceCache } from '../../shell';
import { deferred } from '../shared/testing';
import { automationKey, MINE_KEY } from './cacheKeys';
import { automationsApi } from './automationsApi';
import { AutomationsScreen } from './AutomationsScreen';
import { readSaved, type SavedAutomation } from './model';

// A member, not an administrator: the list shows the user's own automations only.
vi.mock('../../shell', async (original) => ({ ...(await original<typeof import('../../shell')>()), useAuth: () => ({ user: null }) }));

const schedule = { type: 'schedule', cron: '0 9 * * 1-5', timezone: 'UTC' };
const event = { type: 'event', app: 'github', events: ['pull_request.opened'] };
const webhook = { type: 'webhook' };
const saved = (id: string, name: string, triggers: unknown[]) => readSaved({ id, name, prompt: 'Do it', enabled: true, target: { kind: 'none' }, triggers, tools: [] }) as SavedAutomation;

function open() {
  render(
    <MemoryRouter initialEntries={['/agent/automations']}>
      <Routes>
        <Route path="/agent/automations" element={<AutomationsScreen />} />
        <Route path="/agent/automations/:automationId" element={<AutomationsScreen />} />
      </Routes>
    </MemoryRouter>,
  );
}
const section = (title: string) => screen.getByRole('region', { name: title });
const namesIn = (title: string) => within(section(title)).getAllByRole('link').map((link) => link.textContent);

beforeEach(() => {
  vi.spyOn(automationsApi, 'overview').mockRejectedValue(new Error('not in this test'));
  vi.spyOn(automationsApi, 'limits').mockRejectedValue(new Error('not in this test'));
  vi.spyOn(automationsApi, 'recipes').mockResolvedValue([]);
  vi.spyOn(automationsApi, 'catalog').mockRejectedValue(new Error('not in this test'));
});
afterEach(() => {
  cleanup();
  resourceCache.drop();
  vi.restoreAllMocks();
});

describe('the list of automations', () => {
  it('"Start blank" opens the builder on the defaults, named "Untitled automation"', async () => {
    vi.spyOn(automationsApi, 'list').mockResolvedValue([]);
    open();
    fireEvent.click(await screen.findByRole('button', { name: 'Start blank' }));
    const name = (await screen.findByRole('textbox', { name: 'Name' })) as HTMLInputElement;
    expect(name.value).toBe('Untitled automation');
    expect(screen.getByText('Every weekday at 9:00 AM')).toBeTruthy();
  });

  it('shows an automation in each section whose kind of trigger it has', async () => {
    vi.spyOn(automationsApi, 'list').mockResolvedValue([
      saved('a1', 'Both', [schedule, webhook]),
      saved('a2', 'Timed', [schedule]),
      saved('a3', 'On pull requests', [event]),
      saved('a4', 'Idle', []),
    ]);
    open();
    await screen.findByRole('region', { name: 'On a schedule' });
    expect(namesIn('On a schedule')).toEqual(['Both', 'Timed']);
    expect(namesIn('When something happens')).toEqual(['Both', 'On pull requests']);
    expect(namesIn('Without a trigger')).toEqual(['Idle']);
  });
});

describe('a switch answered after the session that sent it has ended', () => {
  it('is kept nowhere: neither the automation nor the list the next account opens', async () => {
    // The switch measures itself; jsdom has no ResizeObserver.
    vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
    vi.spyOn(automationsApi, 'list').mockResolvedValue([saved('a1', 'Timed', [schedule])]);
    const answer = deferred<SavedAutomation>();
    vi.spyOn(automationsApi, 'setEnabled').mockReturnValue(answer.promise);
    open();
    fireEvent.click(await screen.findByRole('switch', { name: 'Timed is on' }));
    act(() => resetSessionState());
    await act(async () => answer.resolve({ ...saved('a1', 'Timed', [schedule]), enabled: false }));
    expect(resourceCache.get(automationKey('a1'))).toBeUndefined();
    expect(resourceCache.get(MINE_KEY)).toBeUndefined();
    vi.unstubAllGlobals();
  });
});
