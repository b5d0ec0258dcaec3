// The mcp.json editor: monaco from the page's own files, the JSON language service with the
// file's schema (no schema downloads, no comments), Ctrl/Cmd+S to save.
import Editor, { loader } from '@monaco-editor/react';
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker?worker';
import { useEffect, useLayoutEffect, useRef } from 'react';
import { MCP_SCHEMA_URI, mcpConfigSchema } from './mcpSchema';

const existing = self.MonacoEnvironment;
self.MonacoEnvironment = {
  ...existing,
  getWorker: (id: string, label: string) => (label === 'json' ? new JsonWorker() : (existing?.getWorker?.(id, label) ?? new EditorWorker())),
};
loader.config({ monaco });
monaco.json.jsonDefaults.setDiagnosticsOptions({
  validate: true,
  allowComments: false,
  enableSchemaRequest: false,
  schemas: [{ uri: MCP_SCHEMA_URI, fileMatch: ['mcp-config://*', 'mcp-config://**'], schema: mcpConfigSchema }],
});

export interface McpJsonEditorProps {
  path: string;
  value: string;
  /** Raised by the sheet when `value` must replace the document (first load, reload, example). */
  revision: number;
  dark: boolean;
  onChange(text: string): void;
  onSave(): void;
}

export function McpJsonEditor({ path, value, revision, dark, onChange, onSave }: McpJsonEditorProps) {
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const latest = useRef({ value, onChange, onSave });
  useLayoutEffect(() => {
    latest.current = { value, onChange, onSave };
  });
  const uri = monaco.Uri.from({ scheme: 'mcp-config', authority: 'file', path: path.startsWith('/') ? path : `/${path}` });

  useEffect(() => {
    const model = editorRef.current?.getModel();
    if (model && model.getValue() !== latest.current.value) {
      model.pushStackElement();
      model.pushEditOperations([], [{ range: model.getFullModelRange(), text: latest.current.value }], () => null);
    }
  }, [revision]);

  return (
    <div className="h-[420px] min-h-0 overflow-hidden rounded-md border border-border" data-testid="mcp-json-editor">
      <Editor
        path={uri.toString()}
        defaultLanguage="json"
        defaultValue={value}
        theme={dark ? 'vs-dark' : 'vs'}
        options={{
          minimap: { enabled: false },
          fontSize: 13,
          lineHeight: 20,
          tabSize: 2,
          quickSuggestions: { strings: true, other: true, comments: false },
          automaticLayout: true,
          scrollBeyondLastLine: false,
        }}
        onMount={(editor) => {
          editorRef.current = editor;
          editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => latest.current.onSave());
        }}
        onChange={(text) => latest.current.onChange(text ?? '')}
      />
    </div>
  );
}
