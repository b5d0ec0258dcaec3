import { describe, expect, it } from 'vitest';
import { initialScriptOfBundle, initialScriptOverBudget } from './initialScript.mjs';

const chunk = (bytes, { isEntry = false, imports = [], dynamicImports = [] } = {}) => ({
  type: 'chunk', isEntry, imports, dynamicImports, code: 'x'.repeat(bytes),
});

describe('initialScriptOfBundle', () => {
  it.each([
    {
      name: 'the entry alone',
      bundle: { 'index.js': chunk(10, { isEntry: true }) },
      files: ['index.js'], raw: 10,
    },
    {
      name: 'static imports followed through, each chunk once',
      bundle: {
        'index.js': chunk(10, { isEntry: true, imports: ['a.js', 'shared.js'] }),
        'a.js': chunk(20, { imports: ['shared.js', 'deep.js'] }),
        'shared.js': chunk(30),
        'deep.js': chunk(40, { imports: ['index.js'] }),
      },
      files: ['index.js', 'a.js', 'shared.js', 'deep.js'], raw: 100,
    },
    {
      name: 'dynamic imports, stylesheets and assets not counted',
      bundle: {
        'index.js': chunk(10, { isEntry: true, dynamicImports: ['editor.js'] }),
        'editor.js': chunk(5000, { imports: ['big.js'] }),
        'big.js': chunk(9000),
        'index.css': { type: 'asset', source: 'body{}' },
      },
      files: ['index.js'], raw: 10,
    },
    {
      name: 'raw bytes, not characters',
      bundle: { 'index.js': { type: 'chunk', isEntry: true, imports: [], code: 'é→' } },
      files: ['index.js'], raw: 5,
    },
  ])('$name', ({ bundle, files, raw }) => {
    expect(initialScriptOfBundle(bundle)).toEqual({ files, raw });
  });

  it('refuses a static import the bundle does not hold', () => {
    expect(() => initialScriptOfBundle({ 'index.js': chunk(1, { isEntry: true, imports: ['gone.js'] }) })).toThrow(/gone\.js/);
  });
});

describe('initialScriptOverBudget', () => {
  it.each([
    { raw: 400 * 1024, over: false },
    { raw: 400 * 1024 + 1, over: true },
  ])('$raw bytes: over the 400 KiB budget $over', ({ raw, over }) => {
    const message = initialScriptOverBudget({ files: ['index.js'], raw });
    expect(message !== null).toBe(over);
    if (over) expect(message).toMatch(/400\.0 KiB.*index\.js/);
  });
});
