import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { environmentsApi, resourceCache } from '../../shell';
import { integrationsApi } from '../integrations/integrationsApi';
import { deferred, httpError } from '../shared/testing';
import { EnvironmentsScreen } from './EnvironmentsScreen';

vi.mock('../../shell', async (original) => ({ ...(await original<typeof import('../../shell')>()), useAuth: () => ({ user: { id: 'user-1' } }) }));

afterEach(cleanup);

function openAt(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/agent/environments" element={<EnvironmentsScreen />} />
        <Route path="/agent/environments/:environmentId/*" element={<EnvironmentsScreen />} />
      </Routes>
    </MemoryRouter>,
  );
}

const created = { id: 'env-1', name: 'Tokens', status: 'pending', scope: 'private', envVars: {}, secretNames: [], createdBy: { userId: 'user-1', userName: 'Me' } };

/** Types a new environment with one secret row. */
function typeNewEnvironment() {
  fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Tokens' } });
  fireEvent.change(screen.getByRole('textbox', { name: 'Variable name' }), { target: { value: 'API_TOKEN' } });
  fireEvent.change(screen.getByLabelText('Value of API_TOKEN'), { target: { value: 's3cret' } });
}

describe('creating an environment', () => {
  afterEach(() => resourceCache.drop());

  it('whose secret is refused: its edit page opens with the row and its value still in the form, beside the notice', async () => {
    vi.spyOn(integrationsApi, 'listConnections').mockResolvedValue([]);
    vi.spyOn(environmentsApi, 'create').mockResolvedValue(created);
    vi.spyOn(environmentsApi, 'get').mockResolvedValue(created);
    vi.spyOn(environmentsApi, 'setSecret').mockRejectedValue(httpError(500, { error: { message: 'The vault is not reachable' } }));
    openAt('/agent/environments/new');
    typeNewEnvironment();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create environment' })));
    expect(await screen.findByText('Edit environment')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Saved, but some secrets were not: API_TOKEN: The vault is not reachable');
    expect((screen.getByRole('textbox', { name: 'Variable name' }) as HTMLInputElement).value).toBe('API_TOKEN');
    expect((screen.getByLabelText('Value of API_TOKEN') as HTMLInputElement).value).toBe('s3cret');
  });

  it.each([
    { what: 'whose secrets are all saved', secret: () => Promise.resolve(undefined) },
    { what: 'whose secret is refused', secret: () => Promise.reject(httpError(500, { error: { message: 'The vault is not reachable' } })) },
  ])('$what, answering after the user left the editor: they stay where they went, the list knows it, and its edit page opens on what the service has', async ({ secret }) => {
    const answer = deferred<typeof created>();
    const relisted = deferred<{ items: (typeof created)[]; nextCursor: null }>();
    vi.spyOn(integrationsApi, 'listConnections').mockResolvedValue([]);
    vi.spyOn(environmentsApi, 'create').mockReturnValue(answer.promise);
    vi.spyOn(environmentsApi, 'get').mockResolvedValue(created);
    vi.spyOn(environmentsApi, 'setSecret').mockImplementation(secret);
    const list = vi.spyOn(environmentsApi, 'list').mockResolvedValueOnce({ items: [], nextCursor: null }).mockReturnValueOnce(relisted.promise);
    openAt('/agent/environments/new');
    typeNewEnvironment();
    fireEvent.click(screen.getByRole('button', { name: 'Create environment' }));
    fireEvent.click(screen.getByRole('link', { name: 'Environments' }));
    expect(await screen.findByText('No environments available')).toBeTruthy();
    await act(async () => answer.resolve(created));
    expect(screen.getByText('No environments available')).toBeTruthy();
    expect(screen.queryByText('Edit environment')).toBeNull();
    cleanup();

    // The list opened again does not show its answer from before the create while it loads.
    openAt('/agent/environments');
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.getByLabelText('Loading environments')).toBeTruthy();
    await act(async () => relisted.resolve({ items: [created], nextCursor: null }));
    expect(screen.getByRole('link', { name: 'Tokens' })).toBeTruthy();
    cleanup();

    // Nobody took what the create left to save: the edit page shows the environment as kept.
    openAt('/agent/environments/env-1/edit');
    expect(await screen.findByText('Edit environment')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByLabelText('Value of API_TOKEN')).toBeNull();
  });
});
