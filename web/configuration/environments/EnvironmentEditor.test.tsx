import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { environmentsApi } from '../../shell';
import { integrationsApi } from '../integrations/integrationsApi';
import { httpError } from '../shared/testing';
import { EnvironmentsScreen } from './EnvironmentsScreen';

vi.mock('../../shell', async (original) => ({ ...(await original<typeof import('../../shell')>()), useAuth: () => ({ user: { id: 'user-1' } }) }));

afterEach(cleanup);

function openAt(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/agent/environments/:environmentId/*" element={<EnvironmentsScreen />} />
      </Routes>
    </MemoryRouter>,
  );
}

describe('creating an environment', () => {
  it('whose secret is refused: its edit page opens with the row and its value still in the form, beside the notice', async () => {
    const created = { id: 'env-1', name: 'Tokens', status: 'pending', scope: 'private', envVars: {}, secretNames: [], createdBy: { userId: 'user-1', userName: 'Me' } };
    vi.spyOn(integrationsApi, 'listConnections').mockResolvedValue([]);
    vi.spyOn(environmentsApi, 'create').mockResolvedValue(created);
    vi.spyOn(environmentsApi, 'get').mockResolvedValue(created);
    vi.spyOn(environmentsApi, 'setSecret').mockRejectedValue(httpError(500, { error: { message: 'The vault is not reachable' } }));
    openAt('/agent/environments/new');
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Tokens' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Variable name' }), { target: { value: 'API_TOKEN' } });
    fireEvent.change(screen.getByLabelText('Value of API_TOKEN'), { target: { value: 's3cret' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create environment' })));
    expect(await screen.findByText('Edit environment')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Saved, but some secrets were not: API_TOKEN: The vault is not reachable');
    expect((screen.getByRole('textbox', { name: 'Variable name' }) as HTMLInputElement).value).toBe('API_TOKEN');
    expect((screen.getByLabelText('Value of API_TOKEN') as HTMLInputElement).value).toBe('s3cret');
  });
});
