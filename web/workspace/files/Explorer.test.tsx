import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TooltipProvider } from '../../shell/ui';
import { ideConnectionStore } from '../connection/connectionStore';
import { MemoryWorkspace } from '../testing/memoryWorkspace';
import { editorStore } from './editorStore';
import { Explorer } from './Explorer';

afterEach(() => {
  cleanup();
  editorStore().getState().reset();
  ideConnectionStore().setState({ connection: null });
});

describe('the quick-open filter', () => {
  it('comes back by itself after a resync while a filter is typed, with the files the resync found', async () => {
    const workspace = new MemoryWorkspace('/w', { '/w/src/app.ts': '', '/w/src/util.ts': '' });
    ideConnectionStore().setState({ connection: workspace });
    editorStore().getState().use(workspace.info.workspaceId, ['/w']);
    render(
      <TooltipProvider>
        <Explorer roots={[{ path: '/w', name: 'w' }]} readOnly={false} />
      </TooltipProvider>,
    );
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter files' }), { target: { value: 'app' } });
    await screen.findByRole('option', { name: /app\.ts/ });

    // Another program adds a file; the watcher's resync (or a reconnect) reaches the store.
    workspace.files.set('/w/src/apple.ts', { text: '', version: 100 });
    act(() => editorStore().getState().resync());
    expect(editorStore().getState().index.status).toBe('building');
    await screen.findByRole('option', { name: /apple\.ts/ });
    expect(screen.queryByText('Indexing files…')).toBeNull();
  });
});
