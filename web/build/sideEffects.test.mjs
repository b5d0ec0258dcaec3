import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

// package.json declares which of the page's modules do something when they are imported; the
// bundler drops any other module whose exports nobody reads, side effects and all (a module that
// only passes on another's binding, such as monacoSetup's `monaco`, is skipped over). A module
// with top-level statements that is missing from the list can lose them silently: this finds it.
const WEB = join(import.meta.dirname, '..');
const FOLDERS = ['framework', 'client', 'shell', 'agent', 'workspace', 'configuration', 'app'];
const declared = new Set(JSON.parse(readFileSync(join(WEB, 'package.json'), 'utf8')).sideEffects.filter((p) => p.startsWith('./')));

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$|\.d\.ts$/.test(entry.name) ? [path] : [];
  });
}

const DECLARATIONS = new Set([
  ts.SyntaxKind.ImportDeclaration, ts.SyntaxKind.ExportDeclaration, ts.SyntaxKind.ExportAssignment,
  ts.SyntaxKind.ImportEqualsDeclaration, ts.SyntaxKind.FunctionDeclaration, ts.SyntaxKind.ClassDeclaration,
  ts.SyntaxKind.InterfaceDeclaration, ts.SyntaxKind.TypeAliasDeclaration, ts.SyntaxKind.EnumDeclaration,
  ts.SyntaxKind.ModuleDeclaration, ts.SyntaxKind.VariableStatement, ts.SyntaxKind.EmptyStatement,
]);

function hasTopLevelStatements(file) {
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, false);
  return source.statements.some((statement) => !DECLARATIONS.has(statement.kind));
}

describe('the modules that act when imported', () => {
  it('are the ones package.json lists as having side effects', () => {
    const acting = FOLDERS.flatMap((folder) => sources(join(WEB, folder)))
      .filter((file) => !/[\\/](testing|harness)[\\/]|[\\/]testing\.tsx?$/.test(file))
      .filter(hasTopLevelStatements)
      .map((file) => `./${relative(WEB, file).split('\\').join('/')}`);
    expect(acting.filter((file) => !declared.has(file))).toEqual([]);
  });

  it('are listed by paths that exist (a module moved without its entry would lose its effects)', () => {
    expect([...declared].filter((file) => !existsSync(join(WEB, file)))).toEqual([]);
  });
});
