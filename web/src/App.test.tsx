import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
// eslint-disable-next-line import-x/no-restricted-paths -- the placeholder page, replaced by the app root
import type { VantorelleIpc } from '../framework';
import { App } from './App';

type Globals = { __VANTORELLE_IPC__?: VantorelleIpc; __VANTORELLE_CONFIG__?: unknown };
const globals = window as unknown as Globals;

afterEach(() => {
  cleanup();
  delete globals.__VANTORELLE_IPC__;
  delete globals.__VANTORELLE_CONFIG__;
});

describe('App', () => {
  it('explains itself when the host configuration is missing', () => {
    render(<App />);
    expect(screen.getByRole('heading').textContent).toBe('Vantorelle');
    expect(screen.getByRole('status').textContent).toMatch(/desktop app/);
  });

  it('shows the injected environment', () => {
    globals.__VANTORELLE_CONFIG__ = Object.freeze({ environment: 'dev', appVersion: '1.0.0', os: 'linux', arch: 'x64' });
    render(<App />);
    for (const shown of ['dev', '1.0.0', 'linux-x64']) expect(screen.getByText(shown)).toBeTruthy();
  });

  it.each([
    { name: 'an answer', outcome: () => Promise.resolve(false), shown: 'Answer: false' },
    { name: 'a host error', outcome: () => Promise.reject('Command update_pending not allowed by ACL'), shown: 'Error: Command update_pending not allowed by ACL' },
  ])('shows $name from the command', async ({ outcome, shown }) => {
    const invoke = vi.fn(outcome);
    globals.__VANTORELLE_IPC__ = { invoke, registerChannel: vi.fn(), unregisterChannel: vi.fn() };
    render(<App />);
    fireEvent.click(screen.getByRole('button'));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(invoke).toHaveBeenCalledWith('update_pending', undefined);
  });

  it('reports a missing bridge instead of throwing', async () => {
    render(<App />);
    fireEvent.click(screen.getByRole('button'));
    expect(await screen.findByText('Error: Vantorelle desktop bridge is not available')).toBeTruthy();
  });
});
