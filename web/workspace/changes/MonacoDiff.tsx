import { DiffEditor } from '@monaco-editor/react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { languageForPath } from '../editor/languageForPath';
import { monaco } from '../editor/monacoSetup';
import { EDITOR_FONT, editorThemeFor } from '../editor/themes';
import { useDarkTheme } from '../editor/useDarkTheme';
import { useLayoutOnResize } from '../editor/useLayoutOnResize';
import { correspondingLine, draftTarget, type LineChange } from './lineMapping';
import type { ReviewLineType } from './types';
import './monacoDiff.css';

export interface DiffComment {
  id: string;
  lineNumber: number;
  lineType: ReviewLineType;
  comment: string;
}

export interface MonacoDiffProps {
  path: string;
  original: string;
  modified: string;
  sideBySide: boolean;
  wordWrap: boolean;
  comments: readonly DiffComment[];
  onAddComment(comment: { lineNumber: number; lineType: ReviewLineType; comment: string }): void;
  onRemoveComment(id: string): void;
}

type Side = 'original' | 'modified';
type Draft = { side: Side; lineNumber: number; lineType: ReviewLineType };
type Editor = monaco.editor.ICodeEditor;

const ZONE_START_PX = 40;
let modelCounter = 0;

function stopEvents(node: HTMLElement): void {
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'keydown', 'keyup', 'keypress', 'contextmenu', 'wheel', 'pointerdown']) {
    node.addEventListener(type, (event) => event.stopPropagation());
  }
}

/** A view zone below a line of one editor, whose content React renders. */
interface Zone {
  key: string;
  editor: Editor;
  afterLineNumber: number;
  node: HTMLDivElement;
  id: string | null;
  height: number;
}

function CommentCard({ comment, onRemove }: { comment: DiffComment; onRemove(): void }) {
  return (
    <div className="mx-2 my-1 flex items-start gap-2 rounded-md border border-border bg-card px-3 py-2 text-[13px] text-card-foreground shadow-sm">
      <p className="min-w-0 flex-1 whitespace-pre-wrap break-words">{comment.comment}</p>
      <button type="button" className="rounded px-1.5 text-xs text-muted-foreground hover:bg-accent" aria-label="Delete comment" onClick={onRemove}>
        Delete
      </button>
    </div>
  );
}

function DraftCard({ lineNumber, onCancel, onSubmit }: { lineNumber: number; onCancel(): void; onSubmit(text: string): void }) {
  const [text, setText] = useState('');
  const blank = text.trim() === '';
  const submit = () => {
    if (!blank) onSubmit(text.trim());
  };
  return (
    <div className="mx-2 my-1 rounded-md border border-border bg-card p-2 text-[13px] text-card-foreground shadow-sm">
      <textarea
        autoFocus
        aria-label={`Comment on line ${String(lineNumber)}`}
        placeholder={`Comment on line ${String(lineNumber)}…`}
        className="block min-h-16 w-full resize-y rounded border border-input bg-transparent p-2 text-foreground outline-none focus:border-ring"
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            onCancel();
          } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            submit();
          }
        }}
      />
      <div className="mt-2 flex justify-end gap-2">
        <button type="button" className="rounded px-2 py-1 text-xs hover:bg-accent" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="rounded bg-orange-600 px-2 py-1 text-xs text-white disabled:opacity-50" disabled={blank} onClick={submit}>
          Comment
        </button>
      </div>
    </div>
  );
}

/** The read-only diff of one file, with review comments on its lines. */
export function MonacoDiff(props: MonacoDiffProps) {
  const dark = useDarkTheme();
  const diffRef = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayoutOnResize(box, diffRef);
  const models = useRef<{ path: string; original: monaco.editor.ITextModel; modified: monaco.editor.ITextModel } | null>(null);
  const [ready, setReady] = useState(false);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [changes, setChanges] = useState<LineChange[]>([]);
  const zones = useRef(new Map<string, Zone>());
  const [zoneList, setZoneList] = useState<Zone[]>([]);
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const hover = useRef<{ editor: Editor; ids: string[] } | null>(null);

  // Models: new texts for the same path keep the view; a new path starts over and drops the draft.
  useEffect(() => {
    const diff = diffRef.current;
    if (!diff || !ready) return;
    const current = models.current;
    const language = languageForPath(props.path);
    if (current && current.path === props.path) {
      if (current.original.getValue() === props.original && current.modified.getValue() === props.modified) return;
      const view = diff.saveViewState();
      current.original.setValue(props.original);
      current.modified.setValue(props.modified);
      if (view) diff.restoreViewState(view);
      return;
    }
    modelCounter += 1;
    const tag = `${String(modelCounter)}`;
    const uri = (side: Side) => monaco.Uri.from({ scheme: `workspace-diff-${side}`, path: `/${tag}${props.path.startsWith('/') ? '' : '/'}${props.path}` });
    const next = {
      path: props.path,
      original: monaco.editor.createModel(props.original, language, uri('original')),
      modified: monaco.editor.createModel(props.modified, language, uri('modified')),
    };
    diff.setModel({ original: next.original, modified: next.modified });
    models.current = next;
    current?.original.dispose();
    current?.modified.dispose();
    setDraft(null);
  }, [ready, props.path, props.original, props.modified]);

  useEffect(
    () => () => {
      // Detach before disposing: the diff editor must never hold a disposed model.
      diffRef.current?.setModel(null);
      models.current?.original.dispose();
      models.current?.modified.dispose();
      models.current = null;
    },
    [],
  );

  useEffect(() => {
    diffRef.current?.updateOptions({ renderSideBySide: props.sideBySide, wordWrap: props.wordWrap ? 'on' : 'off', diffWordWrap: props.wordWrap ? 'on' : 'off' });
  }, [props.sideBySide, props.wordWrap]);

  // Zones for the comments and the draft.
  useEffect(() => {
    const diff = diffRef.current;
    if (!diff || !ready) return;
    const wanted = new Map<string, { editor: Editor; afterLineNumber: number }>();
    const place = (lineType: ReviewLineType, lineNumber: number) => {
      if (lineType === 'removed' && props.sideBySide) return { editor: diff.getOriginalEditor(), afterLineNumber: lineNumber };
      if (lineType === 'removed') return { editor: diff.getModifiedEditor(), afterLineNumber: correspondingLine(changes, 'original', lineNumber) };
      return { editor: diff.getModifiedEditor(), afterLineNumber: lineNumber };
    };
    for (const comment of props.comments) wanted.set(`c:${comment.id}`, place(comment.lineType, comment.lineNumber));
    if (draft) {
      wanted.set('draft', draft.side === 'original' && props.sideBySide ? { editor: diff.getOriginalEditor(), afterLineNumber: draft.lineNumber } : place(draft.lineType, draft.lineNumber));
    }
    for (const [key, zone] of zones.current) {
      const want = wanted.get(key);
      if (want && want.editor === zone.editor && want.afterLineNumber === zone.afterLineNumber) continue;
      zone.editor.changeViewZones((accessor) => {
        if (zone.id !== null) accessor.removeZone(zone.id);
      });
      zones.current.delete(key);
    }
    for (const [key, want] of wanted) {
      if (zones.current.has(key)) continue;
      const node = document.createElement('div');
      node.className = 'vantorelle-diff-zone';
      stopEvents(node);
      const zone: Zone = { key, editor: want.editor, afterLineNumber: want.afterLineNumber, node, id: null, height: ZONE_START_PX };
      want.editor.changeViewZones((accessor) => {
        zone.id = accessor.addZone({ afterLineNumber: want.afterLineNumber, heightInPx: ZONE_START_PX, domNode: node, suppressMouseDown: true });
      });
      zones.current.set(key, zone);
    }
    setZoneList([...zones.current.values()]);
  }, [ready, props.comments, props.sideBySide, draft, changes]);

  // Zones grow with their content.
  useEffect(() => {
    const observers = zoneList.map((zone) => {
      let frame = 0;
      const observer = new ResizeObserver(() => {
        cancelAnimationFrame(frame);
        frame = requestAnimationFrame(() => grow());
      });
      const grow = () => {
        const content = zone.node.firstElementChild as HTMLElement | null;
        const height = Math.max(ZONE_START_PX, Math.ceil(content?.getBoundingClientRect().height ?? 0) + 4);
        if (height === zone.height || zone.id === null) return;
        zone.height = height;
        zone.editor.changeViewZones((accessor) => {
          if (zone.id === null) return;
          accessor.removeZone(zone.id);
          zone.id = accessor.addZone({ afterLineNumber: zone.afterLineNumber, heightInPx: height, domNode: zone.node, suppressMouseDown: true });
        });
      };
      const content = zone.node.firstElementChild;
      if (content) observer.observe(content);
      else observer.observe(zone.node);
      return observer;
    });
    return () => observers.forEach((observer) => observer.disconnect());
  }, [zoneList]);

  const onMount = useCallback((diff: monaco.editor.IStandaloneDiffEditor) => {
    diffRef.current = diff;
    const original = diff.getOriginalEditor();
    const modified = diff.getModifiedEditor();
    const gutter = new Set([monaco.editor.MouseTargetType.GUTTER_GLYPH_MARGIN, monaco.editor.MouseTargetType.GUTTER_LINE_NUMBERS]);
    const changesNow = () => (diff.getLineChanges() ?? []) as LineChange[];
    const watch = (editor: Editor, side: Side) => {
      editor.onMouseMove((event) => {
        const line = event.target.position?.lineNumber;
        const previous = hover.current;
        if (previous && (previous.editor !== editor || line === undefined)) {
          previous.editor.removeDecorations(previous.ids);
          hover.current = null;
        }
        if (line === undefined) return;
        const ids = editor.deltaDecorations(hover.current?.ids ?? [], [
          { range: new monaco.Range(line, 1, line, 1), options: { glyphMarginClassName: 'vantorelle-comment-glyph', glyphMarginHoverMessage: { value: 'Add a comment' } } },
        ]);
        hover.current = { editor, ids };
      });
      editor.onMouseLeave(() => {
        if (hover.current?.editor !== editor) return;
        editor.removeDecorations(hover.current.ids);
        hover.current = null;
      });
      editor.onMouseDown((event) => {
        const line = event.target.position?.lineNumber;
        if (line === undefined || !gutter.has(event.target.type)) return;
        setDraft(draftTarget(changesNow(), side, line));
      });
    };
    watch(original, 'original');
    watch(modified, 'modified');
    diff.onDidUpdateDiff(() => setChanges(changesNow()));
    setReady(true);
  }, []);

  const portals: ReactNode[] = [];
  for (const zone of zoneList) {
    if (zone.key === 'draft') {
      if (!draft) continue;
      portals.push(
        createPortal(
          <DraftCard
            key={`${draft.side}:${String(draft.lineNumber)}`}
            lineNumber={draft.lineNumber}
            onCancel={() => setDraft(null)}
            onSubmit={(comment) => {
              latest.current.onAddComment({ lineNumber: draft.lineNumber, lineType: draft.lineType, comment });
              setDraft(null);
            }}
          />,
          zone.node,
          zone.key,
        ),
      );
      continue;
    }
    const comment = props.comments.find((c) => `c:${c.id}` === zone.key);
    if (comment) portals.push(createPortal(<CommentCard comment={comment} onRemove={() => props.onRemoveComment(comment.id)} />, zone.node, zone.key));
  }

  return (
    <div ref={box} className="relative h-full w-full overflow-hidden" data-testid="monaco-diff">
      <DiffEditor
        className="h-full w-full"
        theme={editorThemeFor(dark)}
        keepCurrentOriginalModel
        keepCurrentModifiedModel
        loading={null}
        options={{
          readOnly: true,
          originalEditable: false,
          renderSideBySide: props.sideBySide,
          useInlineViewWhenSpaceIsLimited: false,
          wordWrap: props.wordWrap ? 'on' : 'off',
          diffWordWrap: props.wordWrap ? 'on' : 'off',
          hideUnchangedRegions: { enabled: true, contextLineCount: 3, minimumLineCount: 5, revealLineCount: 20 },
          renderOverviewRuler: false,
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
          glyphMargin: true,
          lineDecorationsWidth: 4,
          lineNumbersMinChars: 2,
          folding: false,
          renderMarginRevertIcon: false,
          renderGutterMenu: false,
          ...EDITOR_FONT,
        }}
        onMount={onMount}
      />
      {portals}
    </div>
  );
}

export default MonacoDiff;
