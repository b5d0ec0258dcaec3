import { describe, expect, it } from 'vitest';
import { languageForPath, type LanguageInfo } from './languageForPath';
import { editorThemes } from './themes';

// Entries as the code editor registers them.
const languages: LanguageInfo[] = [
  { id: 'plaintext', extensions: ['.txt'] },
  { id: 'javascript', extensions: ['.js', '.es6', '.jsx', '.mjs', '.cjs'], filenames: ['jakefile'] },
  { id: 'typescript', extensions: ['.ts', '.tsx', '.cts', '.mts'] },
  { id: 'dockerfile', extensions: ['.dockerfile'], filenames: ['Dockerfile'] },
  { id: 'markdown', extensions: ['.md', '.markdown', '.mdown'] },
  { id: 'handlebars', extensions: ['.handlebars', '.hbs'] },
  { id: 'html', extensions: ['.html', '.htm', '.handlebars.html'] },
  { id: 'shell', extensions: ['.sh', '.bash'] },
];

describe('languageForPath', () => {
  it.each([
    ['/w/package.json', 'javascript'],
    ['/w/tsconfig.JSONC', 'javascript'],
    ['/w/site.webmanifest', 'javascript'],
    ['/w/.babelrc', 'javascript'],
    ['/w/.eslintrc', 'javascript'],
    ['/w/src/main.ts', 'typescript'],
    ['C:\\w\\App.TSX', 'typescript'],
    ['/w/Dockerfile', 'dockerfile'],
    ['/w/dockerfile', 'dockerfile'],
    ['/w/Jakefile', 'javascript'],
    ['/w/page.handlebars.html', 'html'],
    ['/w/README.md', 'markdown'],
    ['/w/Makefile', 'plaintext'],
    ['/w/LICENSE', 'plaintext'],
    ['/w/archive.tar.gz', 'plaintext'],
  ])('%s is %s', (path, language) => {
    expect(languageForPath(path, languages)).toBe(language);
  });
});

describe('editor themes', () => {
  it('inherit their base and carry every colour as #RRGGBB or #RRGGBBAA', () => {
    expect(editorThemes['vantorelle-light'].base).toBe('vs');
    expect(editorThemes['vantorelle-dark'].base).toBe('vs-dark');
    for (const theme of Object.values(editorThemes)) {
      expect(Object.keys(theme.colors)).toHaveLength(22);
      for (const colour of Object.values(theme.colors)) expect(colour).toMatch(/^#[0-9a-f]{6}([0-9a-f]{2})?$/);
    }
    expect(editorThemes['vantorelle-dark'].colors['editorCursor.foreground']).toBe('#ff6728');
  });
});
