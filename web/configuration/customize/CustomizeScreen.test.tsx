import { cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { placeholderSlots, setPlatform, ShellSlotsProvider, type Platform } from '../../shell';
import { httpError, localMcpRuns as localRuns, withoutLocalMcp } from '../shared/testing';
import { CustomizeHome } from './CustomizeScreen';
import { pluginsApi } from './pluginsApi';

function LocalServers() {
  return <p>the servers of this computer</p>;
}
const slots = { ...placeholderSlots, screens: { ...placeholderSlots.screens, localMcp: LocalServers } };

function open(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <ShellSlotsProvider slots={slots}>
        <CustomizeHome />
      </ShellSlotsProvider>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  setPlatform({ localRuns } as unknown as Platform);
  vi.spyOn(pluginsApi, 'status').mockResolvedValue({ canInstallForTeam: false, canInstallForOrg: false });
});
afterEach(() => {
  cleanup();
  setPlatform(null);
});

describe('the servers of this computer do not wait for the cloud', () => {
  it.each([
    { what: 'the plugin list fails', installed: () => Promise.reject(httpError(503, { error: { code: 'unavailable', message: 'Try again later.' } })) },
    { what: 'the plugin list is still loading', installed: () => new Promise<never>(() => {}) },
  ])('while $what, MCPs · This computer shows them', async ({ installed }) => {
    vi.spyOn(pluginsApi, 'installed').mockImplementation(installed);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('the servers of this computer')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
  });

  it('the plugins’ own servers beside them still say why they are missing', async () => {
    vi.spyOn(pluginsApi, 'installed').mockRejectedValue(httpError(503, { error: { code: 'unavailable', message: 'Try again later.' } }));
    open('/agent/customize?tab=mcps');
    expect(await screen.findByText('Plugins could not be loaded')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
    expect(screen.queryByText('the servers of this computer')).toBeNull();
  });
});

describe('the tab of this computer’s servers', () => {
  it.each(withoutLocalMcp)('is not offered in $what', async ({ runs }) => {
    setPlatform({ localRuns: runs } as unknown as Platform);
    vi.spyOn(pluginsApi, 'installed').mockResolvedValue([]);
    vi.spyOn(pluginsApi, 'components').mockResolvedValue([]);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('No tool servers yet: they come with plugins.')).toBeTruthy();
    expect(screen.queryByRole('tab', { name: 'This computer' })).toBeNull();
    expect(screen.queryByText('the servers of this computer')).toBeNull();
  });

  it('is offered with a task library folder and the mcp.json commands', async () => {
    vi.spyOn(pluginsApi, 'installed').mockResolvedValue([]);
    open('/agent/customize?tab=mcps&where=local');
    expect(await screen.findByText('the servers of this computer')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'This computer' })).toBeTruthy();
  });
});
