import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { environmentsApi } from '../../shell';
import { deferred } from '../shared/testing';
import { EnvironmentsPage } from './EnvironmentsPage';

afterEach(cleanup);

const page = (names: string[]) => ({ items: names.map((name) => ({ id: `env-${name}`, name, status: 'ready', scope: 'organization' })), nextCursor: null });

function open() {
  render(
    <MemoryRouter>
      <EnvironmentsPage />
    </MemoryRouter>,
  );
}

describe('the environments list', () => {
  it('opened again shows its last answer at once while it loads again, then the new answer', async () => {
    const answers = [deferred<ReturnType<typeof page>>(), deferred<ReturnType<typeof page>>()];
    const list = vi.spyOn(environmentsApi, 'list').mockImplementation(() => answers[list.mock.calls.length - 1]!.promise);
    open();
    expect(screen.queryByRole('link', { name: 'web' })).toBeNull();
    await act(async () => answers[0]!.resolve(page(['web'])));
    expect(screen.getByRole('link', { name: 'web' })).toBeTruthy();
    cleanup();

    open();
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('link', { name: 'web' })).toBeTruthy();
    await act(async () => answers[1]!.resolve(page(['web', 'api'])));
    expect(screen.getByRole('link', { name: 'api' })).toBeTruthy();
  });
});
