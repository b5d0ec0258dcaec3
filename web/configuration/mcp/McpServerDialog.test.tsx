import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { localMcpApi, type McpServer } from './localMcpApi';
import { McpServerDialog } from './McpServerDialog';

// The switch measures itself; jsdom has no ResizeObserver.
class StubResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
beforeEach(() => vi.stubGlobal('ResizeObserver', StubResizeObserver));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const added = { name: 'srv' } as McpServer;

function openDialog() {
  const onDone = vi.fn();
  render(<McpServerDialog open folder={null} folderName={null} server={null} onClose={() => {}} onDone={onDone} />);
  fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'srv' } });
  return onDone;
}

describe('McpServerDialog', () => {
  it('adds an HTTP server with its own OAuth client: the port rule, the redirect URI, the secret kept apart, then a sign-in', async () => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const setClientSecret = vi.spyOn(localMcpApi, 'setClientSecret').mockResolvedValue(added);
    const onDone = openDialog();
    fireEvent.click(screen.getByRole('radio', { name: /HTTP/ }));
    fireEvent.change(screen.getByLabelText('URL'), { target: { value: 'https://mcp.example.test/mcp' } });
    fireEvent.click(screen.getByRole('radio', { name: /OAuth · Sign in in your browser/ }));
    expect(screen.getByText('The app registers itself with the server’s sign-in.')).toBeTruthy();
    fireEvent.click(screen.getByRole('switch'));
    fireEvent.change(screen.getByLabelText('Client ID'), { target: { value: 'app-1' } });
    fireEvent.change(screen.getByLabelText('Secret'), { target: { value: 'top-secret' } });
    expect(screen.getByText('Redirect URI to register: http://127.0.0.1:53682/callback')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Callback port'), { target: { value: '80' } });
    expect(screen.getByText('The callback port must be a number from 1024 to 65535.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Callback port'), { target: { value: '41000' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith('srv added.', 'srv', { signIn: true }));
    expect(add).toHaveBeenCalledWith(null, 'srv', { url: 'https://mcp.example.test/mcp', oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:41000/callback' } });
    expect(setClientSecret).toHaveBeenCalledWith(null, 'srv', 'top-secret');
  });

  it('adds a command whose locked environment value goes to the runtime, not the file', async () => {
    const add = vi.spyOn(localMcpApi, 'add').mockResolvedValue(added);
    const setSecret = vi.spyOn(localMcpApi, 'setSecret').mockRejectedValueOnce(new Error('no keyring'));
    const onDone = openDialog();
    fireEvent.change(screen.getByLabelText('Command'), { target: { value: 'node server.js' } });
    fireEvent.click(screen.getByRole('button', { name: 'Secret environment value' }));
    fireEvent.change(screen.getByLabelText('Secret environment value name'), { target: { value: 'API_KEY' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    expect(await screen.findByText('Type the value of API_KEY, or turn its lock off.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Value of API_KEY'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add server' }));
    await waitFor(() =>
      expect(onDone).toHaveBeenCalledWith('srv was added, but a secret value was not saved (no keyring). Type it again in Edit.', 'srv', { failed: true }),
    );
    expect(add).toHaveBeenCalledWith(null, 'srv', { command: 'node', args: ['server.js'], env: { API_KEY: '${secret:API_KEY}' } });
    expect(setSecret).toHaveBeenCalledWith(null, 'srv', 'API_KEY', 'abc');
  });
});
