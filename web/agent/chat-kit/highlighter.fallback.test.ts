// @vitest-environment node
// A file of its own: the WASM engine, once compiled, is kept by the process.
import { describe, expect, it, vi } from 'vitest';

describe('highlighter without WebAssembly', () => {
  it('falls back to the JavaScript engine when WebAssembly may not be compiled', async () => {
    vi.spyOn(WebAssembly, 'instantiate').mockRejectedValue(new WebAssembly.CompileError("Refused to compile: 'wasm-unsafe-eval' is not allowed"));
    const { loadHighlighter, highlight } = await import('./highlighter');
    const loaded = await loadHighlighter('wasm');
    expect(loaded?.engine).toBe('javascript');
    expect(highlight(loaded!.highlighter, 'fn main() {}', 'rust')[0]!.length).toBeGreaterThan(1);
  });
});
