// The code editor, loaded from the page's own files: never from a network
// loader. Vite bundles its workers as files of their own, which the content
// security policy admits as scripts of this origin.
import { loader } from '@monaco-editor/react';
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker?worker';
import CssWorker from 'monaco-editor/language/css/css.worker?worker';
import HtmlWorker from 'monaco-editor/language/html/html.worker?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker?worker';
import { setEditorLanguages } from './languageForPath';
import { editorThemes } from './themes';

function workerFor(label: string): Worker {
  switch (label) {
    case 'json':
      return new JsonWorker();
    case 'css':
    case 'scss':
    case 'less':
      return new CssWorker();
    case 'html':
    case 'handlebars':
    case 'razor':
      return new HtmlWorker();
    case 'typescript':
    case 'javascript':
      return new TsWorker();
    default:
      return new EditorWorker();
  }
}

self.MonacoEnvironment = { getWorker: (_id: string, label: string) => workerFor(label) };

loader.config({ monaco });

for (const [name, theme] of Object.entries(editorThemes)) monaco.editor.defineTheme(name, theme);

// A workspace is not a project the language service can resolve: keep the
// syntax checks, leave out the semantic ones that would flag every import.
const diagnostics = { noSemanticValidation: true, noSyntaxValidation: false };
monaco.typescript.typescriptDefaults.setDiagnosticsOptions(diagnostics);
monaco.typescript.javascriptDefaults.setDiagnosticsOptions(diagnostics);

setEditorLanguages(monaco.languages.getLanguages());

export { monaco };
