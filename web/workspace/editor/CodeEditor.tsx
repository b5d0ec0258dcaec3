import Editor from '@monaco-editor/react';
import { useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import { languageForPath } from './languageForPath';
import { monaco } from './monacoSetup';
import { EDITOR_FONT, editorThemeFor } from './themes';
import { useLayoutOnResize } from './useLayoutOnResize';
import { useDarkTheme } from './useDarkTheme';

export interface CodeEditorProps {
  path: string;
  value: string;
  /** Changes when the file was read again; only then does `value` replace the editor's text. */
  revision: number;
  readOnly: boolean;
  openPaths: readonly string[];
  onChange(path: string, text: string): void;
  onSave(path: string): void;
}

type Model = monaco.editor.ITextModel;
type ViewState = monaco.editor.ICodeEditorViewState | null;

/** The model address of a workspace file. */
export function modelUri(path: string): monaco.Uri {
  return monaco.Uri.from({ scheme: 'workspace', path: path.startsWith('/') ? path : `/${path}` });
}

/** One editor with a model per open file, each file keeping its own cursor and scroll. */
export function CodeEditor(props: CodeEditorProps) {
  const dark = useDarkTheme();
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayoutOnResize(box, editorRef);
  const models = useRef(new Map<string, { model: Model; revision: number }>());
  const viewStates = useRef(new Map<string, ViewState>());
  const shown = useRef<string | null>(null);
  const updating = useRef(false);
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });

  const apply = useCallback(() => {
    const editor = editorRef.current;
    if (!editor) return;
    const { path, value, revision, readOnly } = latest.current;
    let entry = models.current.get(path);
    if (!entry) {
      const model = monaco.editor.getModel(modelUri(path)) ?? monaco.editor.createModel(value, languageForPath(path), modelUri(path));
      if (model.getValue() !== value) model.setValue(value);
      entry = { model, revision };
      models.current.set(path, entry);
    } else if (entry.revision !== revision) {
      entry.revision = revision;
      if (entry.model.getValue() !== value) {
        // The file was read again: its new text replaces the old as one undoable edit.
        updating.current = true;
        try {
          entry.model.pushStackElement();
          entry.model.pushEditOperations([], [{ range: entry.model.getFullModelRange(), text: value }], () => null);
          entry.model.pushStackElement();
        } finally {
          updating.current = false;
        }
      }
    }
    if (shown.current !== path) {
      if (shown.current !== null) viewStates.current.set(shown.current, editor.saveViewState());
      updating.current = true;
      try {
        editor.setModel(entry.model);
      } finally {
        updating.current = false;
      }
      const state = viewStates.current.get(path);
      if (state) editor.restoreViewState(state);
      shown.current = path;
    }
    editor.updateOptions({ readOnly });
  }, []);

  useEffect(() => apply(), [apply, props.path, props.value, props.revision, props.readOnly]);

  useEffect(() => {
    const open = new Set(props.openPaths);
    for (const [path, entry] of models.current) {
      if (open.has(path) || path === shown.current) continue;
      entry.model.dispose();
      models.current.delete(path);
      viewStates.current.delete(path);
    }
  }, [props.openPaths]);

  useEffect(() => {
    const owned = models.current;
    return () => {
      editorRef.current?.setModel(null);
      for (const entry of owned.values()) entry.model.dispose();
      owned.clear();
    };
  }, []);

  return (
    <div ref={box} className="h-full w-full overflow-hidden">
      <Editor
        className="h-full w-full"
        theme={editorThemeFor(dark)}
        keepCurrentModel
        loading={null}
        options={{
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
          tabSize: 2,
          readOnly: props.readOnly,
          ...EDITOR_FONT,
        }}
        onMount={(editor) => {
          editorRef.current = editor;
          apply();
          editor.onDidChangeModelContent(() => {
            if (updating.current) return;
            const path = shown.current;
            const model = editor.getModel();
            if (path !== null && model) latest.current.onChange(path, model.getValue());
          });
          editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => {
            if (shown.current !== null) latest.current.onSave(shown.current);
          });
        }}
      />
    </div>
  );
}

export default CodeEditor;
