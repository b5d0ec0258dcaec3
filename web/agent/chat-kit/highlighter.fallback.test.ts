// @vitest-environment node
// A file of its own: the WASM engine, once compiled, is kept by the process.
import { describe, expect, it, vi } from 'vitest';

// Loading thirty grammars takes a few seconds on a busy machine.
describe('highlighter without WebAssembly', () => {
  it('falls back to the JavaScript engine when WebAssembly may not be compiled', async () => {
    // Only the highlighter's module is refused: Node's own HTTP parser is WebAssembly too.
    const instantiate = WebAssembly.instantiate.bind(WebAssembly) as (...args: unknown[]) => Promise<unknown>;
    vi.spyOn(WebAssembly, 'instantiate').mockImplementation(((source: unknown, imports?: { env?: Record<string, unknown> }) =>
      imports?.env && 'emscripten_resize_heap' in imports.env
        ? Promise.reject(new WebAssembly.CompileError("Refused to compile: 'wasm-unsafe-eval' is not allowed"))
        : instantiate(source, imports)) as typeof WebAssembly.instantiate);
    const { loadHighlighter, highlight } = await import('./highlighter');
    const loaded = await loadHighlighter('wasm');
    expect(loaded?.engine).toBe('javascript');
    expect(highlight(loaded!.highlighter, 'fn main() {}', 'rust')[0]!.length).toBeGreaterThan(1);
  });
});
