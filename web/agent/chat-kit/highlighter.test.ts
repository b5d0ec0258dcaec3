// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.restoreAllMocks();
  vi.resetModules();
});

// Loading thirty grammars takes a few seconds on a busy machine.
describe('highlighter engines', () => {
  it('uses the WASM engine from the embedded bytes', async () => {
    const { loadHighlighter, highlight } = await import('./highlighter');
    const loaded = await loadHighlighter('wasm');
    expect(loaded?.engine).toBe('wasm');
    const lines = highlight(loaded!.highlighter, 'key: [1, 2]\n', 'yaml');
    expect(lines[0]!.some((token) => token.light !== undefined && token.dark !== undefined)).toBe(true);
  });

  it('a failed load turns highlighting off and says why', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.doMock('shiki/core', () => ({
      createHighlighterCore: () => Promise.reject(new Error('no grammars')),
    }));
    const { loadHighlighter } = await import('./highlighter');
    expect(await loadHighlighter()).toBeNull();
    expect(error).toHaveBeenCalledWith(expect.stringMatching(/^\[useHighlighter\]/), expect.any(Error));
  });
});
