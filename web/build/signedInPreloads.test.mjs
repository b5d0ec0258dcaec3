import { describe, expect, it } from 'vitest';
import { signedInChunks } from './signedInPreloads.mjs';

const chunk = (facadeModuleId, imports = [], isEntry = false) => ({ type: 'chunk', facadeModuleId, imports, isEntry });

describe('the chunks a signed-in start preloads', () => {
  const bundle = {
    'assets/index.js': chunk('/web/index.html', ['assets/start.js'], true),
    'assets/start.js': chunk(null),
    'assets/page.js': chunk('/web/app/page.tsx', ['assets/react.js', 'assets/start.js']),
    'assets/react.js': chunk(null),
    'assets/layout.js': chunk('/web/shell/layout/AppLayout.tsx', ['assets/react.js', 'assets/panels.js']),
    'assets/panels.js': chunk(null),
    'assets/editor.js': chunk('/web/workspace/editor/CodeEditor.tsx', ['assets/monaco.js']),
    'assets/monaco.js': chunk(null),
    'assets/style.css': { type: 'asset' },
  };

  it('are the named modules and what they import, less what the entry loads, and nothing else', () => {
    expect(signedInChunks(bundle, '/web', ['app/page.tsx', 'shell/layout/AppLayout.tsx']).sort()).toEqual(
      ['assets/layout.js', 'assets/page.js', 'assets/panels.js', 'assets/react.js'],
    );
  });

  it('a module without a chunk of its own fails the build', () => {
    expect(() => signedInChunks(bundle, '/web', ['app/gone.tsx'])).toThrow('app/gone.tsx has no chunk of its own');
  });
});
