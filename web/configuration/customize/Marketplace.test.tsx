import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { resourceCache } from '../../shell';
import { deferred, httpError } from '../shared/testing';
import { Marketplace } from './Marketplace';
import type { CatalogItem, PluginsStatus } from './plugins';
import { pluginsApi } from './pluginsApi';

const linear: CatalogItem = { id: 'linear', displayName: 'Linear', logoUrl: '', featured: false, counts: { skill: 1, agent: 0, rule: 0, mcp: 1 }, summary: 'Issues' };

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resourceCache.drop();
});

function open(status: PluginsStatus) {
  vi.spyOn(pluginsApi, 'catalog').mockResolvedValue({ items: [linear], total: 1 });
  const notify = vi.fn();
  const reloadHome = vi.fn();
  render(
    <MemoryRouter>
      <Marketplace home={{ status, installed: [] }} notify={notify} reloadHome={reloadHome} />
    </MemoryRouter>,
  );
  return { notify, reloadHome };
}

const installButton = () => screen.getByRole('button', { name: 'Install Linear' }) as HTMLButtonElement;

describe('the marketplace’s Install button', () => {
  const justMe = { canInstallForTeam: false, canInstallForOrg: false };
  const forTeams = { canInstallForTeam: true, canInstallForOrg: false };
  const chooseTeam = () => {
    fireEvent.click(screen.getByRole('radio', { name: /My team/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
  };

  it.each([
    { what: 'for the user at once, and it succeeds', status: justMe, choose: () => {}, scope: 'user', ends: 'success' },
    { what: 'for the user at once, and it fails', status: justMe, choose: () => {}, scope: 'user', ends: 'failure' },
    { what: 'for a team chosen in the dialog, and it succeeds', status: forTeams, choose: chooseTeam, scope: 'team', ends: 'success' },
    { what: 'for a team chosen in the dialog, and it fails', status: forTeams, choose: chooseTeam, scope: 'team', ends: 'failure' },
  ])('installing $what: busy until the install ends, however long it takes', async ({ status, choose, scope, ends }) => {
    const answer = deferred();
    const install = vi.spyOn(pluginsApi, 'install').mockReturnValue(answer.promise);
    const { notify, reloadHome } = open(status);
    await screen.findByRole('button', { name: 'Install Linear' });
    vi.useFakeTimers();
    fireEvent.click(installButton());
    choose();
    expect(install).toHaveBeenCalledWith('linear', scope);
    // A slow service: the mark stays while the install is under way.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(installButton().disabled).toBe(true);
    expect(installButton().textContent).toBe('Installing…');
    await act(async () => {
      if (ends === 'success') answer.resolve();
      else answer.reject(httpError(500, {}));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(installButton().disabled).toBe(false);
    expect(installButton().textContent).toBe('Install');
    if (ends === 'success') {
      expect(notify).toHaveBeenCalledWith('success', `Linear installed ${scope === 'user' ? 'for you' : 'for everyone in your team'}.`);
      expect(reloadHome).toHaveBeenCalled();
    } else {
      expect(notify).toHaveBeenCalledWith('error', 'Linear could not be installed.');
      expect(reloadHome).not.toHaveBeenCalled();
    }
  });

  it('a search typed while an install runs keeps its mark', async () => {
    const answer = deferred();
    vi.spyOn(pluginsApi, 'install').mockReturnValue(answer.promise);
    open(justMe);
    await screen.findByRole('button', { name: 'Install Linear' });
    fireEvent.click(installButton());
    vi.useFakeTimers();
    fireEvent.change(screen.getByLabelText('Search plugins'), { target: { value: 'lin' } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(pluginsApi.catalog).toHaveBeenLastCalledWith('lin', 1, expect.anything());
    expect(installButton().disabled).toBe(true);
    await act(async () => {
      answer.resolve();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(installButton().disabled).toBe(false);
  });
});

describe('the marketplace’s pages', () => {
  it('"Load more" after a page that failed asks for that page again, not the one after it', async () => {
    const items = Array.from({ length: 30 }, (_, i) => ({ ...linear, id: `p${String(i)}`, displayName: `Plugin ${String(i)}` }));
    const catalog = vi.spyOn(pluginsApi, 'catalog').mockImplementation((_query, page) => {
      if (page === 2 && catalog.mock.calls.filter(([, p]) => p === 2).length === 1) return Promise.reject(httpError(503, {}));
      return Promise.resolve({ items: items.slice((page - 1) * 24, page * 24), total: items.length });
    });
    render(
      <MemoryRouter>
        <Marketplace home={{ status: { canInstallForTeam: false, canInstallForOrg: false }, installed: [] }} notify={() => {}} reloadHome={() => {}} />
      </MemoryRouter>,
    );
    await screen.findByText('Plugin 23');
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await vi.waitFor(() => expect((screen.getByRole('button', { name: 'Load more' }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByText('Plugin 24')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    expect(await screen.findByText('Plugin 29')).toBeTruthy();
    expect(catalog.mock.calls.map(([, page]) => page)).toEqual([1, 2, 2]);
    expect(screen.getAllByRole('button', { name: /^Install / })).toHaveLength(30);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });
});

