// The pane of an existing task over a scripted cloud transport: what its
// composer offers while a run is active, as the session decides it.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { threadsStore } from '../../shell';
import { createBackgroundOperations } from '../session/backgroundTasks';
import type { TaskChatDeps } from '../session/deps';
import { scriptedFactories, ScriptedTransport } from '../session/testing/scriptedTransport';
import { ChatScreen } from './ChatScreen';

const shared = vi.hoisted(() => ({ deps: null as TaskChatDeps | null }));
vi.mock('../session/deps', () => ({ taskChatDeps: () => shared.deps }));
vi.mock('../composer/connections', async (original) => ({ ...(await original<typeof import('../composer/connections')>()), loadConnections: async () => [] }));
vi.mock('../composer/models', async (original) => {
  const models = await original<typeof import('../composer/models')>();
  return { ...models, loadModels: async () => [models.readModel({ modelName: 'fast', displayName: 'Fast' })] };
});

const SEND_HINT = 'Enter to send · Shift+Enter for a new line';
const QUEUE_HINT = 'Enter to queue · sent when the current run ends';

let transport: ScriptedTransport;
/** How many times a run's end has read the transcript back. */
let readBacks = 0;

beforeEach(() => {
  transport = new ScriptedTransport('cloud');
  transport.addThread('th-1');
  const factories = scriptedFactories(transport);
  readBacks = 0;
  const reload = factories.cloud.reloadTranscript;
  factories.cloud.reloadTranscript = (...args) => {
    readBacks += 1;
    return reload(...args);
  };
  shared.deps = {
    platform: { config: { apiBaseUrl: 'http://service.test/', serverUrl: 'http://service.test/' }, notifyRun: () => {} },
    factories,
    background: createBackgroundOperations(() => factories),
    titleLocalTask: () => Promise.resolve(null),
  } as unknown as TaskChatDeps;
  threadsStore().getState().reset();
  threadsStore().getState().selectThread('th-1');
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

function renderPane() {
  render(
    <MemoryRouter>
      <ChatScreen taskPanelOpen onToggleTaskPanel={() => {}} sidebarCollapsed={false} onExpandSidebar={() => {}} />
    </MemoryRouter>,
  );
  const hint = () => screen.queryByTestId('composer-hint')?.textContent;
  const type = (text: string) => {
    const box = screen.getByLabelText('Message Vantorelle');
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: 'Enter' });
  };
  const queued = () => screen.queryByRole('region', { name: 'Queued messages' })?.textContent ?? '';
  return { hint, type, queued };
}

describe('the composer of a task while a run is active', () => {
  it.each([
    {
      window: 'a stopped run winds down after its cancel was answered (a second Stop changes nothing)',
      enter: async () => {
        transport.cancelLeavesRunActive = true;
        fireEvent.click(screen.getByRole('button', { name: 'Stop response' }));
        await waitFor(() => expect(transport.callsOf('cancelRun')).toHaveLength(1));
        // The service may refuse to cancel again a run it is already ending.
        transport.cancelFailures = [new Error('the run is already being cancelled')];
        fireEvent.click(screen.getByRole('button', { name: 'Stop response' }));
      },
      leave: (runId: string) => transport.finish(runId, 'cancelled'),
    },
    {
      window: 'a finished run is read back',
      enter: async () => {
        transport.transcriptGate.hold();
        transport.finish(transport.lastRun().record.id);
        await waitFor(() => expect(readBacks).toBe(1));
      },
      leave: () => transport.transcriptGate.release(),
    },
  ])('offers the queue and Stop until the run has ended: $window', async ({ enter, leave }) => {
    const pane = renderPane();
    await waitFor(() => expect(pane.hint()).toBe(SEND_HINT));
    pane.type('first');
    await waitFor(() => expect(pane.hint()).toBe(QUEUE_HINT));
    const runId = transport.lastRun().record.id;

    await act(enter);
    // Still the run's: what is typed now waits for its end, and the composer says so.
    expect(pane.hint()).toBe(QUEUE_HINT);
    expect(screen.getByRole('button', { name: 'Stop response' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Queue message' })).toBeTruthy();
    pane.type('typed meanwhile');
    await waitFor(() => expect(pane.queued()).toContain('typed meanwhile'));

    act(() => leave(runId));
    await waitFor(() => expect(transport.callsOf('startRun')).toHaveLength(2));
    transport.cancelLeavesRunActive = false;
    act(() => transport.finish(transport.lastRun().record.id));
    await waitFor(() => expect(pane.hint()).toBe(SEND_HINT));
    expect(pane.queued()).toBe('');
    expect(screen.queryByRole('button', { name: 'Stop response' })).toBeNull();
  });
});
