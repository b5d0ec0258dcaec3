import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ShellSlotsProvider, type TaskPanelProps } from '../../shell';
import { TooltipProvider as KitTooltipProvider } from '../../shell/ui';
import { ideConnectionStore } from '../connection/connectionStore';
import { BackgroundTasksPanel, taskTime } from './BackgroundTasksPanel';
import { TaskPanel } from './TaskPanel';
import { useTaskPanelTabStore } from './tabStore';
import { memoryBackgroundSource, slotsWith, task } from './testing';

function renderWith(node: React.ReactNode, memory = memoryBackgroundSource()) {
  const slots = slotsWith({ backgroundTasks: memory.source });
  const result = render(
    <ShellSlotsProvider slots={slots}>
      <KitTooltipProvider>{node}</KitTooltipProvider>
    </ShellSlotsProvider>,
  );
  return { ...result, memory };
}

const panelProps = (patch: Partial<TaskPanelProps> = {}): TaskPanelProps => ({
  threadId: 'th-1',
  isMaximized: false,
  onClose: vi.fn(),
  tabRequest: null,
  ...patch,
});

const tabNames = () => within(screen.getByRole('tablist', { name: 'Task panel' })).getAllByRole('tab').map((t) => t.textContent);
const shown = () => within(screen.getByRole('tablist', { name: 'Task panel' })).getAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent;

function workspaceState(status: 'ready' | 'unavailable', reason?: string) {
  act(() => {
    ideConnectionStore().setState({ threadId: 'th-1', state: reason ? { status, reason } : { status } });
  });
}

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

beforeEach(() => {
  vi.useFakeTimers();
  useTaskPanelTabStore.setState({ tab: 'changes' });
});
afterEach(() => {
  cleanup();
  ideConnectionStore().getState().disconnect();
  vi.useRealTimers();
});

describe('TaskPanel', () => {
  it('without a thread shows only the Changes tab', () => {
    renderWith(<TaskPanel {...panelProps({ threadId: null })} />);
    expect(tabNames()).toEqual(['Changes']);
  });

  it('shows Files and Terminal only while the workspace is available', () => {
    renderWith(<TaskPanel {...panelProps()} />);
    workspaceState('ready');
    expect(tabNames()).toEqual(['Background', 'Changes', 'Files', 'Terminal']);
    fireEvent.click(screen.getByRole('tab', { name: 'Files' }));
    expect(shown()).toBe('Files');
    workspaceState('unavailable', 'unsupported');
    expect(tabNames()).toEqual(['Background', 'Changes']);
    expect(shown()).toBe('Changes');
    expect(useTaskPanelTabStore.getState().tab).toBe('files');
  });

  it('badges the number of active background tasks', async () => {
    const memory = memoryBackgroundSource({ 'th-1': [task({ status: 'running' }), task({ status: 'waiting' }), task()] });
    renderWith(<TaskPanel {...panelProps()} />, memory);
    expect(tabNames()).toEqual(['Background2', 'Changes']);
  });

  it('switches to the tab asked for from outside', () => {
    const { rerender, memory } = renderWith(<TaskPanel {...panelProps()} />);
    const slots = slotsWith({ backgroundTasks: memory.source });
    rerender(
      <ShellSlotsProvider slots={slots}>
        <KitTooltipProvider>
          <TaskPanel {...panelProps({ tabRequest: { tab: 'tasks', seq: 1 } })} />
        </KitTooltipProvider>
      </ShellSlotsProvider>,
    );
    expect(shown()).toBe('Background');
  });

  it.each([
    { name: 'without a maximise handler', toggle: false, maximized: false, buttons: ['Close panel'] },
    { name: 'maximisable', toggle: true, maximized: false, buttons: ['Maximize panel', 'Close panel'] },
    { name: 'maximised', toggle: true, maximized: true, buttons: ['Restore panel size', 'Close panel'] },
  ])('header buttons $name', ({ toggle, maximized, buttons }) => {
    const onClose = vi.fn();
    const onToggleMaximize = vi.fn();
    renderWith(<TaskPanel {...panelProps({ onClose, isMaximized: maximized, ...(toggle ? { onToggleMaximize } : {}) })} />);
    const header = screen.getByRole('tablist', { name: 'Task panel' }).parentElement!;
    expect(within(header).getAllByRole('button').filter((b) => b.getAttribute('role') !== 'tab').map((b) => b.getAttribute('aria-label'))).toEqual(buttons);
    fireEvent.click(screen.getByRole('button', { name: 'Close panel' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('tells the workspace of activity inside the panel', () => {
    renderWith(<TaskPanel {...panelProps()} />);
    const activity = vi.fn();
    ideConnectionStore().setState({ activity });
    fireEvent.pointerDown(screen.getByRole('tab', { name: 'Changes' }));
    fireEvent.keyDown(screen.getByRole('tab', { name: 'Changes' }), { key: 'a' });
    expect(activity).toHaveBeenCalledTimes(2);
  });
});

describe('BackgroundTasksPanel', () => {
  it('shows a waiting task with a Stop button and the counts', async () => {
    const waiting = task({ status: 'waiting', title: 'deploy preview', kind: 'subagent', detail: 'approval of the deploy' });
    const done = task({ status: 'completed' });
    const memory = memoryBackgroundSource({ 'th-1': [waiting, done] });
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    await flush();
    expect(screen.getByText('1 running · 2 total')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop deploy preview' }).textContent).toBe('Stop');
    expect(screen.getAllByRole('button', { name: /^Stop / })).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Stop deploy preview' }));
    expect(screen.getByRole('button', { name: 'Stop deploy preview' }).textContent).toBe('Stopping…');
    await flush();
    expect(memory.source.stop).toHaveBeenCalledWith('th-1', waiting.taskId);
  });

  it('shows an empty list', async () => {
    renderWith(<BackgroundTasksPanel threadId="th-1" />);
    await flush();
    expect(screen.getByText('No background tasks.')).toBeTruthy();
    expect(screen.getByText('0 running · 0 total')).toBeTruthy();
  });

  it('shows a spinner before the first answer, then the error with "Try again"', async () => {
    const memory = memoryBackgroundSource();
    let fail!: () => void;
    memory.source.reload.mockImplementationOnce(() => new Promise((_, reject) => (fail = () => reject(new Error('x')))));
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    expect(screen.getByRole('status', { name: 'Loading background tasks' })).toBeTruthy();
    expect(screen.getByText('Background work')).toBeTruthy();
    await act(async () => {
      fail();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole('alert').textContent).toBe('Could not load background tasks.');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(screen.getByText('No background tasks.')).toBeTruthy();
  });

  it('opens a running command\'s output and polls it', async () => {
    const running = task({ status: 'running', title: 'npm run watch', activity: 'compiling' });
    const memory = memoryBackgroundSource({ 'th-1': [running] });
    memory.source.readOutput.mockResolvedValue({ available: true, text: 'built in 3s', bytes: 11, truncated: true });
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    await flush();
    expect(screen.getByText('compiling')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show details of npm run watch' }));
    await flush();
    expect(screen.getByText('built in 3s')).toBeTruthy();
    expect(screen.getByText('(last lines)')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3_000);
    });
    expect(memory.source.readOutput).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole('button', { name: 'Hide details of npm run watch' }));
    expect(screen.queryByText('Output')).toBeNull();
  });

  it.each([
    { output: { available: false } as const, text: "Output isn't available while the workspace is stopped." },
    { output: { available: true, text: '', bytes: 0, truncated: false } as const, text: 'No output yet.' },
  ])('output state: $text', async ({ output, text }) => {
    const memory = memoryBackgroundSource({ 'th-1': [task({ title: 'ls' })] });
    memory.source.readOutput.mockResolvedValue(output);
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Show details of ls' }));
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Copy output' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { status: 'failed', heading: 'Error' },
    { status: 'waiting', heading: 'Waiting for' },
    { status: 'completed', heading: 'Answer' },
  ] as const)('a $status sub-agent shows its detail under "$heading"', async ({ status, heading }) => {
    const memory = memoryBackgroundSource({ 'th-1': [task({ kind: 'subagent', status, title: 'review', detail: 'the detail', recentSteps: ['read a', 'read b'], filesChanged: ['src/a.ts'] })] });
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    await flush();
    expect(screen.getByText('the detail')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Show details of review' }));
    expect(screen.getByText(heading)).toBeTruthy();
    expect(screen.getByText('Recent steps')).toBeTruthy();
    expect(screen.getByText('src/a.ts')).toBeTruthy();
    expect(screen.queryByText('Output')).toBeNull();
  });

  it('a sub-agent without details shows its kind', async () => {
    const memory = memoryBackgroundSource({ 'th-1': [task({ kind: 'subagent', title: 'quiet' })] });
    renderWith(<BackgroundTasksPanel threadId="th-1" />, memory);
    await flush();
    expect(screen.getByRole('img', { name: 'Sub-agent' })).toBeTruthy();
  });

  it.each([
    { text: 'yesterday-ish', shown: 'yesterday-ish' },
    { text: '2026-12-15T10:20:30Z', shown: new Date('2026-12-15T10:20:30Z').toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' }) },
  ])('times: $text', ({ text, shown: expected }) => {
    expect(taskTime(text)).toBe(expected);
  });
});
