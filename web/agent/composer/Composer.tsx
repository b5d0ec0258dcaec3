// The prompt box: the text that grows with its content, attachments dropped,
// pasted or picked, plugin picks as chips, Enter to send (or to queue while a
// run streams), stop, the queue, and the hint line.

import { ArrowUpIcon, BotIcon, FileTextIcon, ImageIcon, ListPlusIcon, PlusIcon, SquareIcon, TriangleAlertIcon, WandSparklesIcon, WrenchIcon, XIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent, type ReactNode } from 'react';
import { cn, onPrefillComposer } from '../../shell';
import { Spinner } from '../../shell/ui/misc';
import { formatBytes, visionWarning, type ComposerAttachment } from './attachments';
import { MentionPicker } from './MentionPicker';
import { takesImages, type Model } from './models';
import { addPick, composerPlaceholder, hasPicks, noPicks, removePick, type MentionPicks, type Pick } from './plugins';
import { buildSubmission, localImageWarnings, MAX_QUEUED, type ComposerSubmission } from './submission';
import { useAttachments } from './useAttachments';
import { useComposerPlugins, usePluginCatalog } from './usePlugins';

export const MAX_BOX_PX = 192;
export const COMPOSER_LABEL = 'Message Vantorelle';

export interface QueuedMessage {
  id: string;
  text: string;
  fileCount: number;
}

export interface ComposerProps {
  /** The pane's placeholder (by agent); the composer's own otherwise. */
  placeholder?: string | null | undefined;
  /** Text put into the box (a suggestion); a new `seq` puts it again. */
  prefill?: { text: string; seq: number } | null | undefined;
  /** Sending is not allowed (no configuration, the task's folder not linked). */
  disabled?: boolean | undefined;
  /** The pane's validation line. */
  validation?: string | null | undefined;
  /** An error of the configuration or the session, shown as an alert. */
  error?: string | null | undefined;
  streaming?: boolean | undefined;
  queued?: readonly QueuedMessage[] | undefined;
  onRemoveQueued?: ((id: string) => void) | undefined;
  onStop?: (() => void) | undefined;
  onSubmit(submission: ComposerSubmission): void;
  /** Controls inside the box, beside "+" (agent, model, effort). */
  controls?: ReactNode;
  /** The chosen model, for the vision warning on images. */
  model?: Model | null | undefined;
  /** A task on this computer (local image rules). */
  local?: boolean | undefined;
  /** The home page: pop-ups open below the box. */
  home?: boolean | undefined;
  autoFocus?: boolean | undefined;
}

const plural = (n: number, word: string) => `${String(n)} ${word}${n === 1 ? '' : 's'}`;

export function Composer(props: ComposerProps) {
  const { streaming = false, queued = [], disabled = false } = props;
  const plugins = useComposerPlugins();
  const { catalog, loading: catalogLoading } = usePluginCatalog(plugins);
  const withPlugins = plugins !== null && catalog !== null;
  const [text, setText] = useState('');
  const [picks, setPicks] = useState<MentionPicks>(noPicks);
  const [mentionOpen, setMentionOpen] = useState(false);
  const [dragging, setDragging] = useState(false);
  const attachments = useAttachments();
  const box = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const dragDepth = useRef(0);

  const resize = useCallback(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${String(Math.min(MAX_BOX_PX, el.scrollHeight))}px`;
    el.style.overflowY = el.scrollHeight > MAX_BOX_PX ? 'auto' : 'hidden';
  }, []);
  useEffect(resize, [text, resize]);

  // A suggestion from the conversation goes into the box.
  const prefillSeq = props.prefill?.seq ?? null;
  const [shownPrefill, setShownPrefill] = useState<number | null>(null);
  if (prefillSeq !== shownPrefill) {
    setShownPrefill(prefillSeq);
    if (props.prefill) setText(props.prefill.text);
  }
  useEffect(() => {
    if (prefillSeq !== null) area.current?.focus();
  }, [prefillSeq]);

  // The review comments of the diff view arrive as one text, appended after a blank line.
  useEffect(
    () =>
      onPrefillComposer((incoming) => {
        setText((current) => (current.trim() === '' ? incoming : `${current.replace(/\s+$/, '')}\n\n${incoming}`));
        requestAnimationFrame(() => {
          area.current?.focus();
          resize();
        });
      }),
    [resize],
  );

  useEffect(() => {
    // A prompt box that appears late (after its models loaded) must not take the focus from a
    // field the user has already gone to, such as the task search.
    const elsewhere = document.activeElement !== null && document.activeElement !== document.body;
    if (props.autoFocus && !elsewhere) area.current?.focus();
  }, [props.autoFocus]);

  const submission = buildSubmission({
    boxText: text,
    picks,
    attachments: attachments.items,
    local: props.local === true,
    streaming,
    queued: queued.length,
    disabled,
  });
  const queueFull = streaming && queued.length >= MAX_QUEUED;

  const send = () => {
    if (!submission) return;
    props.onSubmit(submission);
    setText('');
    setPicks(noPicks);
    attachments.clear();
    area.current?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === '/' && text === '' && withPlugins && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      setMentionOpen(true);
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      // Not while an input method composes, nor while files are read.
      if (event.nativeEvent.isComposing || event.keyCode === 229) return;
      event.preventDefault();
      if (!attachments.reading) send();
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...event.clipboardData.files];
    if (files.length === 0) return;
    event.preventDefault();
    attachments.add(files);
  };

  const onDrag = (event: DragEvent, phase: 'enter' | 'over' | 'leave' | 'drop') => {
    if (!event.dataTransfer.types.includes('Files')) return;
    event.preventDefault();
    if (phase === 'enter') dragDepth.current += 1;
    if (phase === 'leave') dragDepth.current = Math.max(0, dragDepth.current - 1);
    if (phase === 'drop') {
      dragDepth.current = 0;
      attachments.add([...event.dataTransfer.files]);
    }
    setDragging(dragDepth.current > 0 && phase !== 'drop');
  };

  const pick = (p: Pick) => {
    setPicks((current) => addPick(current, p));
    setMentionOpen(false);
    requestAnimationFrame(() => area.current?.focus());
  };
  const closeMention = useCallback(() => {
    setMentionOpen(false);
    requestAnimationFrame(() => area.current?.focus());
  }, []);
  const openFiles = () => {
    setMentionOpen(false);
    fileInput.current?.click();
  };

  const placeholder = composerPlaceholder(picks, props.placeholder, withPlugins);
  const localWarnings = props.local ? localImageWarnings(attachments.items) : new Map<string, string>();
  const visionless = props.model && !takesImages(props.model) ? visionWarning(props.model.modelName) : null;
  const hint = props.error ? null : (props.validation ?? (streaming ? 'Enter to queue · sent when the current run ends' : 'Enter to send · Shift+Enter for a new line'));
  const sendLabel = streaming ? 'Queue message' : 'Send message';
  const sendTitle = streaming ? (queueFull ? 'Queue is full' : 'Sent when the current run ends') : sendLabel;

  return (
    <div className="flex w-full flex-col gap-2">
      {queued.length > 0 && (
        <section aria-label="Queued messages" className="rounded-xl border border-border bg-card/60 px-2 py-1.5">
          <h2 className="px-1.5 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">Queued messages</h2>
          <ul className="flex flex-col">
            {queued.map((message) => (
              <li key={message.id} className="group flex items-center gap-2 rounded-lg px-1.5 py-1 text-[13px] hover:bg-accent/60">
                <ListPlusIcon aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />
                <span className="min-w-0 flex-1 truncate">{message.text || plural(message.fileCount, 'file')}</span>
                <span className="shrink-0 rounded bg-muted px-1.5 py-px text-[11px] text-muted-foreground">Queued</span>
                <button
                  type="button"
                  aria-label="Remove queued message"
                  title="Remove queued message"
                  onClick={() => props.onRemoveQueued?.(message.id)}
                  className="rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground"
                >
                  <XIcon aria-hidden className="size-3.5" />
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <div
        ref={box}
        data-testid="composer-box"
        onDragEnter={(e) => onDrag(e, 'enter')}
        onDragOver={(e) => onDrag(e, 'over')}
        onDragLeave={(e) => onDrag(e, 'leave')}
        onDrop={(e) => onDrag(e, 'drop')}
        className={cn(
          'relative flex flex-col rounded-2xl border border-input bg-card shadow-[0_1px_2px_rgb(0_0_0/0.04),0_6px_20px_-10px_rgb(0_0_0/0.18)] transition-[border-color,box-shadow]',
          'focus-within:border-ring/70 focus-within:shadow-[0_0_0_3px_color-mix(in_oklab,var(--ring)_16%,transparent),0_6px_20px_-10px_rgb(0_0_0/0.2)]',
          dragging && 'border-ring',
        )}
      >
        {(hasPicks(picks) || attachments.items.length > 0) && (
          <div className="flex flex-wrap gap-1.5 px-3 pt-3">
            {hasPicks(picks) && (
              <div role="group" aria-label="Added from plugins" className="contents">
                {picks.handoff && (
                  <PickChip icon={<BotIcon />} label={`Hand off to ${picks.handoff.name}`} onRemove={() => setPicks((p) => removePick(p, { kind: 'agent', agent: picks.handoff as NonNullable<MentionPicks['handoff']> }))} />
                )}
                {picks.skills.map((skill) => (
                  <PickChip key={`${skill.plugin}/${skill.name}`} icon={<WandSparklesIcon />} label={skill.name} onRemove={() => setPicks((p) => removePick(p, { kind: 'skill', skill }))} />
                ))}
                {picks.tools.map((tool) => (
                  <PickChip key={tool.componentId} icon={<WrenchIcon />} label={tool.serverName} onRemove={() => setPicks((p) => removePick(p, { kind: 'tool', tool }))} />
                ))}
              </div>
            )}
            {attachments.items.map((attachment) => (
              <AttachmentChip
                key={attachment.id}
                attachment={attachment}
                warning={localWarnings.get(attachment.id) ?? (attachment.kind === 'image' && attachment.status === 'ready' ? visionless : null)}
                onRemove={() => attachments.remove(attachment.id)}
              />
            ))}
          </div>
        )}
        {attachments.notice && (
          <p role="status" className="mx-3 mt-2 flex items-center gap-1.5 text-[12px] text-amber-700 dark:text-amber-300">
            <TriangleAlertIcon aria-hidden className="size-3.5" />
            {attachments.notice}
          </p>
        )}
        <textarea
          ref={area}
          aria-label={COMPOSER_LABEL}
          placeholder={placeholder}
          value={text}
          rows={1}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          className="max-h-48 min-h-[52px] w-full resize-none bg-transparent px-4 pt-3.5 pb-1 text-[14px] leading-[1.55] outline-none placeholder:text-muted-foreground/80"
        />
        <div className="flex items-center gap-1 px-2 pt-1 pb-2">
          <button
            type="button"
            aria-label="Add skills, agents, tools or files"
            title="Add skills, agents, tools or files"
            aria-expanded={mentionOpen}
            onClick={() => (plugins ? setMentionOpen((v) => !v) : fileInput.current?.click())}
            className="flex size-7 shrink-0 items-center justify-center rounded-full border border-border text-muted-foreground outline-none transition-colors hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60"
          >
            <PlusIcon aria-hidden className={cn('size-4 transition-transform', mentionOpen && 'rotate-45')} />
          </button>
          <div className="flex min-w-0 flex-1 items-center gap-0.5 overflow-hidden">{props.controls}</div>
          {streaming && (
            <button
              type="button"
              aria-label="Stop response"
              title="Stop response"
              onClick={props.onStop}
              className="flex size-8 shrink-0 items-center justify-center rounded-full border border-border text-foreground outline-none transition-colors hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/60"
            >
              <SquareIcon aria-hidden className="size-3 fill-current" />
            </button>
          )}
          <button
            type="button"
            aria-label={sendLabel}
            title={sendTitle}
            disabled={!submission || queueFull}
            onClick={send}
            className="flex size-8 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground shadow-xs outline-none transition-[background-color,opacity] hover:bg-primary/88 focus-visible:ring-2 focus-visible:ring-ring/60 disabled:opacity-35"
          >
            {streaming ? <ListPlusIcon aria-hidden className="size-4" /> : <ArrowUpIcon aria-hidden className="size-4" strokeWidth={2.25} />}
          </button>
        </div>
        {dragging && (
          <div className="pointer-events-none absolute inset-0 flex items-center justify-center rounded-2xl border-2 border-dashed border-ring bg-background/85 text-[13px] font-medium">
            Drop files to attach
          </div>
        )}
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="composer-files"
          onChange={(event) => {
            attachments.add([...(event.target.files ?? [])]);
            event.target.value = '';
          }}
        />
      </div>
      <div className="min-h-[18px] px-1 text-[12px] leading-[18px]">
        {props.error ? (
          <p role="alert" className="flex items-center gap-1.5 text-destructive">
            <TriangleAlertIcon aria-hidden className="size-3.5 shrink-0" />
            {props.error}
          </p>
        ) : (
          <p className={cn('text-muted-foreground', props.validation && 'text-foreground/75')} data-testid="composer-hint">
            {hint}
          </p>
        )}
      </div>
      {mentionOpen && (
        <MentionPicker anchor={box} forceBelow={props.home === true} catalog={catalog} loading={catalogLoading} plugins={plugins} onPick={pick} onFiles={openFiles} onClose={closeMention} />
      )}
    </div>
  );
}

function PickChip({ icon, label, onRemove }: { icon: ReactNode; label: string; onRemove(): void }) {
  return (
    <span className="inline-flex h-7 items-center gap-1.5 rounded-lg border border-border bg-muted/70 pr-1 pl-2 text-[12.5px] font-medium [&>svg]:size-3.5 [&>svg]:text-muted-foreground">
      {icon}
      <span className="max-w-[14rem] truncate">{label}</span>
      <button type="button" aria-label={`Remove ${label}`} onClick={onRemove} className="rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground">
        <XIcon aria-hidden className="size-3" />
      </button>
    </span>
  );
}

function AttachmentChip({ attachment, warning, onRemove }: { attachment: ComposerAttachment; warning: string | null; onRemove(): void }) {
  const { file, status, error, url } = attachment;
  const problem = error ?? warning;
  return (
    <span
      data-testid="attachment"
      data-status={status}
      title={problem ?? file.name}
      className={cn(
        'group relative inline-flex h-11 max-w-[15rem] items-center gap-2 rounded-lg border bg-background py-1 pr-7 pl-1 text-[12.5px]',
        error ? 'border-destructive/50 bg-destructive/5' : warning ? 'border-amber-500/50' : 'border-border',
      )}
    >
      <span className="flex size-9 shrink-0 items-center justify-center overflow-hidden rounded-md bg-muted text-muted-foreground">
        {status === 'reading' ? (
          <Spinner className="size-3.5 border-[1.5px]" />
        ) : attachment.kind === 'image' && url ? (
          <img src={url} alt="" className="size-full object-cover" />
        ) : attachment.kind === 'image' ? (
          <ImageIcon aria-hidden className="size-4" />
        ) : (
          <FileTextIcon aria-hidden className="size-4" />
        )}
      </span>
      <span className="flex min-w-0 flex-col">
        <span className="truncate font-medium">{file.name}</span>
        <span className={cn('truncate text-[11px]', error ? 'text-destructive' : warning ? 'text-amber-700 dark:text-amber-300' : 'text-muted-foreground')}>
          {status === 'reading' ? 'Reading…' : (problem ?? formatBytes(file.size))}
        </span>
      </span>
      <button
        type="button"
        aria-label={`Remove ${file.name}`}
        onClick={onRemove}
        className="absolute top-1 right-1 rounded p-0.5 text-muted-foreground opacity-70 hover:bg-accent hover:text-foreground hover:opacity-100"
      >
        <XIcon aria-hidden className="size-3" />
      </button>
    </span>
  );
}
