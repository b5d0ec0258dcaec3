import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resourceCache } from '../../shell';
import { deferred } from '../shared/testing';
import { AutomationEditor } from './AutomationEditor';
import { automationsApi } from './automationsApi';
import { automationKey } from './cacheKeys';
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
