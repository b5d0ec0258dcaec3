// The workspace screens measured in the browser: each step mounts what a user
// would see and resolves once the browser has painted it.
import { createElement, StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { MonacoDiff } from '../changes/MonacoDiff';
import { ideConnectionStore } from '../connection/connectionStore';
import { editorStore } from '../files/editorStore';
import { buildFileIndex } from '../files/fileIndex';
import { WorkspaceView } from '../files/WorkspaceView';
import { MemoryWorkspace } from './memoryWorkspace';
import './harness.css';

const paint = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

async function until(check: () => boolean, what: string, ms = 60_000): Promise<void> {
  const end = performance.now() + ms;
  while (!check()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

let root: Root | null = null;
let counter = 0;

function mount(node: React.ReactNode): void {
  root?.unmount();
  const host = document.getElementById('root') as HTMLElement;
  root = createRoot(host);
  flushSync(() => root?.render(createElement(StrictMode, null, node)));
}

function showWorkspace(workspace: MemoryWorkspace): void {
  counter += 1;
  workspace.info = { ...workspace.info, workspaceId: `bench-${String(counter)}` };
  ideConnectionStore().setState({ threadId: `bench-${String(counter)}`, connection: workspace, info: workspace.info, state: { status: 'ready' }, lock: { holder: null } });
}

/** Text of about `bytes` bytes in lines of code. */
function sourceText(bytes: number): string {
  const line = 'export const value = computeSomething(alpha, beta, gamma) + 42; // a line\n';
  return line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
}

const bench = {
  /** Opens a file of `bytes` bytes in the editor of the Files tab. */
  async openFile(bytes: number): Promise<number> {
    const path = '/w/big.ts';
    const workspace = new MemoryWorkspace('/w', { [path]: sourceText(bytes) });
    showWorkspace(workspace);
    mount(createElement(WorkspaceView, { view: 'files' }));
    await until(() => document.querySelector('[role="tree"]') !== null, 'the tree');
    // The editor chunk is loaded once before timing (a user's first open pays it once).
    await import('../editor/CodeEditor');
    const start = performance.now();
    editorStore().getState().openFile(path);
    await until(() => (document.querySelector('.monaco-editor .view-lines')?.textContent ?? '').includes('computeSomething'), 'the editor text');
    await paint();
    return performance.now() - start;
  },

  /** The same text in a plain text area: what the browser alone takes. */
  async textarea(bytes: number): Promise<number> {
    const text = sourceText(bytes);
    const start = performance.now();
    mount(createElement('textarea', { defaultValue: text, style: { width: '100%', height: '100%' } }));
    await paint();
    return performance.now() - start;
  },

  /** A folder of `n` entries listed and its tree rendered. */
  async listing(n: number): Promise<number> {
    const seed: Record<string, string> = {};
    for (let i = 0; i < n; i += 1) seed[`/w/file-${String(i).padStart(5, '0')}.ts`] = '';
    const workspace = new MemoryWorkspace('/w', seed);
    const start = performance.now();
    showWorkspace(workspace);
    mount(createElement(WorkspaceView, { view: 'files' }));
    await until(() => document.querySelector('[role="tree"]')?.textContent?.includes('file-00000.ts') === true, 'the listed folder');
    await paint();
    return performance.now() - start;
  },

  /** `n` plain rows, all in the page: the cost the virtualised tree avoids. */
  async plainRows(n: number): Promise<number> {
    const start = performance.now();
    mount(createElement('div', null, Array.from({ length: n }, (_, i) => createElement('div', { key: i, style: { height: 28 } }, `file-${String(i).padStart(5, '0')}.ts`))));
    await paint();
    return performance.now() - start;
  },

  /** The quick-open index of `n` files in folders of 25, three levels deep and more. */
  async index(n: number): Promise<{ ms: number; files: number }> {
    const seed: Record<string, string> = {};
    for (let i = 0; i < n; i += 1) {
      const a = Math.floor(i / 2500);
      const b = Math.floor(i / 250) % 10;
      const c = Math.floor(i / 25) % 10;
      seed[`/w/a${String(a)}/b${String(b)}/c${String(c)}/d/f${String(i)}.ts`] = '';
    }
    const workspace = new MemoryWorkspace('/w', seed);
    await workspace.tree('/w');
    const start = performance.now();
    const built = await buildFileIndex(workspace, ['/w']);
    return { ms: performance.now() - start, files: built.files.length };
  },

  /** A change of `lines` lines shown in the diff view. */
  async diff(lines: number, options: { wordWrap?: boolean; every?: number } = {}): Promise<number> {
    const every = options.every ?? 10;
    const original = Array.from({ length: lines }, (_, i) => `const line${String(i)} = ${String(i)};`).join('\n') + '\n';
    const changed = original.split('\n').map((line, i) => (i % every === 0 && line !== '' ? `${line} // changed` : line)).join('\n');
    await import('../changes/MonacoDiff');
    const start = performance.now();
    mount(
      createElement(MonacoDiff, {
        path: `/w/change-${String(++counter)}.ts`,
        original,
        modified: changed,
        sideBySide: true,
        wordWrap: options.wordWrap ?? true,
        comments: [],
        onAddComment: () => {},
        onRemoveComment: () => {},
      }),
    );
    await until(() => document.querySelector('.monaco-diff-editor .line-insert, .monaco-diff-editor .char-insert') !== null, 'the diff decorations');
    await paint();
    return performance.now() - start;
  },
};

(window as unknown as { __bench: typeof bench }).__bench = bench;
document.body.dataset.benchReady = 'true';
