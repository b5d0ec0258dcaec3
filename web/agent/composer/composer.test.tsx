// The prompt box and the pickers as a user drives them: keys, the queue, the
// prefill event, the mention picker's lists.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { prefillComposer } from '../../shell';
import { Composer, type ComposerProps } from './Composer';
import type { ComposerPlugins, PluginCatalog } from './plugins';
import type { ComposerSubmission } from './submission';
import { Picker } from './ui/Picker';
import { ComposerPluginsContext } from './usePlugins';

afterEach(cleanup);

const catalog: PluginCatalog = {
  skills: [
    { name: 'triage-issue', plugin: 'linear', pluginDisplayName: 'Linear', description: 'Sorts a new issue' },
    { name: 'review-checklist', plugin: 'code-review', pluginDisplayName: 'Code Review Kit' },
  ],
  agents: [{ name: 'reviewer', plugin: 'code-review', pluginDisplayName: 'Code Review Kit' }],
  tools: [
    { componentId: 'c-linear', serverName: 'linear', plugin: 'linear', pluginDisplayName: 'Linear', enabled: true, status: 'needs_connection' },
    { componentId: 'c-docs', serverName: 'docs', plugin: 'kit', enabled: true, status: 'ready', toolCount: 3 },
  ],
};

function fakePlugins(): ComposerPlugins {
  return {
    load: () => Promise.resolve(catalog),
    current: () => catalog,
    subscribe: () => () => {},
    setTool: vi.fn(() => Promise.resolve(null)),
    connect: vi.fn(() => Promise.resolve({ kind: 'stopped' as const })),
    cancelSignIn: vi.fn(),
    leaveSignIn: vi.fn(),
    signIn: () => ({ componentId: null, phase: 'idle', refused: null }),
    subscribeSignIn: () => () => {},
    manageUrl: '/agent/customize?tab=mcp',
    marketplaceUrl: '/agent/customize',
  };
}

function renderComposer(props: Partial<ComposerProps> = {}, plugins: ComposerPlugins | null = fakePlugins()) {
  const sent: ComposerSubmission[] = [];
  const view = render(
    <MemoryRouter>
      <ComposerPluginsContext.Provider value={plugins}>
        <Composer onSubmit={(s) => sent.push(s)} {...props} />
      </ComposerPluginsContext.Provider>
    </MemoryRouter>,
  );
  const box = screen.getByLabelText('Message Vantorelle') as HTMLTextAreaElement;
  return { sent, box, ...view };
}

describe('Composer', () => {
  it('sends on Enter, not on Shift+Enter, not while an input method composes', () => {
    const { sent, box } = renderComposer();
    fireEvent.change(box, { target: { value: 'first line' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    fireEvent.keyDown(box, { key: 'Enter', keyCode: 229 });
    expect(sent).toEqual([]);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(sent.map((s) => s.text)).toEqual(['first line']);
    expect(box.value).toBe('');
    expect(document.activeElement).toBe(box);
  });

  it('queues while a run streams, and is full at five', () => {
    const queued = Array.from({ length: 5 }, (_, i) => ({ id: `q${String(i)}`, text: i === 0 ? '' : `later ${String(i)}`, fileCount: i === 0 ? 2 : 0 }));
    const onRemove = vi.fn();
    const view = renderComposer({ streaming: true, queued: queued.slice(0, 4), onRemoveQueued: onRemove });
    fireEvent.change(view.box, { target: { value: 'one more' } });
    const button = screen.getByRole('button', { name: 'Queue message' });
    expect(button.getAttribute('title')).toBe('Sent when the current run ends');
    expect(screen.getByTestId('composer-hint').textContent).toBe('Enter to queue · sent when the current run ends');
    expect(screen.getByRole('region', { name: 'Queued messages' }).textContent).toContain('2 files');
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove queued message' })[1]!);
    expect(onRemove).toHaveBeenCalledWith('q1');
    expect(screen.getByRole('button', { name: 'Stop response' })).toBeTruthy();

    view.rerender(
      <MemoryRouter>
        <ComposerPluginsContext.Provider value={null}>
          <Composer onSubmit={(s) => view.sent.push(s)} streaming queued={queued} />
        </ComposerPluginsContext.Provider>
      </MemoryRouter>,
    );
    const full = screen.getByRole('button', { name: 'Queue message' }) as HTMLButtonElement;
    expect(full.disabled).toBe(true);
    expect(full.title).toBe('Queue is full');
    fireEvent.keyDown(view.box, { key: 'Enter' });
    expect(view.sent).toEqual([]);
  });

  it('shows the error, else the validation line, else the key hint', () => {
    const view = renderComposer({ validation: 'Select a branch to start.', disabled: true });
    expect(screen.getByTestId('composer-hint').textContent).toBe('Select a branch to start.');
    view.unmount();
    renderComposer({ validation: 'Select a branch to start.', error: 'Repositories could not be loaded.' });
    expect(screen.getByRole('alert').textContent).toBe('Repositories could not be loaded.');
  });

  it('appends the review text after a blank line and focuses the box', async () => {
    const { box } = renderComposer();
    fireEvent.change(box, { target: { value: 'Also:' } });
    await act(async () => {
      prefillComposer('📝 **Code Review**');
      await new Promise((r) => requestAnimationFrame(r));
    });
    expect(box.value).toBe('Also:\n\n📝 **Code Review**');
    expect(document.activeElement).toBe(box);
  });

  it('opens the mention picker on "/" in an empty box, without inserting it', async () => {
    const { box } = renderComposer();
    await act(async () => {
      await Promise.resolve();
    });
    fireEvent.keyDown(box, { key: '/' });
    const picker = await screen.findByRole('dialog', { name: 'Add skills, agents, tools or files' });
    expect(box.value).toBe('');
    const options = () => [...picker.querySelectorAll('[role="option"]')].map((o) => o.getAttribute('aria-label'));
    expect(options()).toEqual(['Hand off', 'Files', 'Skills', 'Tools']);
    const search = screen.getByRole('combobox', { name: 'Search skills, agents, tools…' });
    // Down to Skills, Right opens it, Enter picks the first skill.
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    fireEvent.keyDown(search, { key: 'ArrowRight' });
    expect(options()).toEqual(['triage-issue', 'review-checklist']);
    fireEvent.keyDown(screen.getByRole('combobox', { name: 'Search skills…' }), { key: 'Enter' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(box.placeholder).toBe('What should triage-issue do?');
    expect(screen.getByRole('group', { name: 'Added from plugins' }).textContent).toContain('triage-issue');
  });

  it('goes back with Backspace in an empty search, closes with Escape; a server that needs sign-in cannot be picked', async () => {
    const plugins = fakePlugins();
    const { box, sent } = renderComposer({}, plugins);
    fireEvent.click(screen.getByRole('button', { name: 'Add skills, agents, tools or files' }));
    const picker = await screen.findByRole('dialog');
    const search = () => screen.getByRole('combobox');
    fireEvent.keyDown(search(), { key: 'End' });
    for (let i = 0; i < 3; i++) fireEvent.keyDown(search(), { key: 'ArrowDown' });
    fireEvent.keyDown(search(), { key: 'Enter' });
    expect(search().getAttribute('aria-label')).toBe('Search tools…');
    const linear = picker.querySelector('[aria-label="linear"]') as HTMLElement;
    expect(linear.getAttribute('aria-disabled')).toBe('true');
    expect(linear.textContent).toContain('Needs sign-in');
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(plugins.connect).toHaveBeenCalledWith('c-linear', 'linear', expect.any(String));
    expect(picker.textContent).toContain('3 tools');
    fireEvent.keyDown(search(), { key: 'Enter' });
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.keyDown(search(), { key: 'Backspace' });
    expect(search().getAttribute('aria-label')).toBe('Search skills, agents, tools…');
    fireEvent.change(search(), { target: { value: 'review' } });
    expect([...picker.querySelectorAll('[role="option"]')].map((o) => o.getAttribute('aria-label'))).toEqual(['review-checklist', 'Hand off to reviewer']);
    fireEvent.keyDown(search(), { key: 'ArrowDown' });
    fireEvent.keyDown(search(), { key: 'Enter' });
    expect(screen.getByRole('group', { name: 'Added from plugins' }).textContent).toContain('Hand off to reviewer');
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(sent[0]).toMatchObject({ text: '@reviewer', asks: { subagent: { id: 'plugin:code-review/reviewer' } } });
    fireEvent.keyDown(box, { key: '/' });
    fireEvent.keyDown(await screen.findByRole('combobox'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('types "/" as text when no plugins are available', () => {
    const { box } = renderComposer({}, null);
    const event = fireEvent.keyDown(box, { key: '/' });
    expect(event).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('Picker', () => {
  it('moves with the keys, picks with Enter, and closes with Escape', async () => {
    const chosen: string[] = [];
    render(
      <Picker
        label="Thinking effort: Medium"
        trigger="Medium"
        sections={[
          {
            id: 'e',
            heading: 'Thinking Effort',
            options: ['low', 'medium', 'high', 'max'].map((e) => ({ id: e, text: e, selected: e === 'medium', disabled: e === 'max', onSelect: () => chosen.push(e) })),
          },
        ]}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'Thinking effort: Medium' });
    fireEvent.click(trigger);
    const list = await screen.findByRole('listbox');
    const active = () => list.querySelector('[data-active]')?.getAttribute('aria-label');
    expect(active()).toBe('medium');
    fireEvent.keyDown(list, { key: 'End' });
    expect(active()).toBe('high');
    fireEvent.keyDown(list, { key: 'Home' });
    expect(active()).toBe('low');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(active()).toBe('low');
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(active()).toBe('high');
    fireEvent.keyDown(list, { key: 'Enter' });
    expect(chosen).toEqual(['high']);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger);
    fireEvent.keyDown(await screen.findByRole('listbox'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});
