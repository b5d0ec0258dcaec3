// The kit's own input area and welcome (the application puts its composer
// outside the kit).
import { useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from 'react';
import { useChatActions, useChatContext } from '../ChatProvider';
import { cx, Icon } from '../elements';
import type { ChatAttachment } from '../types';
import { Attachment } from './media';

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

async function toAttachment(file: File): Promise<ChatAttachment> {
  const id = `att-${String(Date.now())}-${file.name}`;
  if (file.type.startsWith('image/')) return { type: 'image', id, filename: file.name, src: await readAsDataUrl(file), alt: file.name };
  return { type: 'file', id, filename: file.name, uri: URL.createObjectURL(file), size: file.size };
}

const MODE_LABELS = { ask: 'Ask', agent: 'Agent', edit: 'Edit' } as const;

type NoticeVariant = 'info' | 'warning' | 'error';

const NOTICE_ICONS: Record<NoticeVariant, string> = { info: 'info', warning: 'warning', error: 'error' };

/** A line above the toolbar: what happened to the user's files. */
function InputNotice({ variant, message }: { variant: NoticeVariant; message: string }) {
  return (
    <div className={cx('ac-input-notice', `ac-input-notice--${variant}`)} role={variant === 'error' ? 'alert' : 'status'}>
      <Icon name={NOTICE_ICONS[variant]} size={14} className="ac-input-notice__icon" />
      <span className="ac-input-notice__message">{message}</span>
    </div>
  );
}

export function InputArea() {
  const { config, attachments, isStreaming, currentMode, setCurrentMode, currentModelId, setCurrentModelId } = useChatContext();
  const actions = useChatActions();
  const [text, setText] = useState('');
  const [dragging, setDragging] = useState(false);
  const [notice, setNotice] = useState<{ variant: NoticeVariant; message: string } | null>(null);
  const area = useRef<HTMLTextAreaElement | null>(null);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${String(Math.min(el.scrollHeight, config.maxInputHeight))}px`;
  }, [text, config.maxInputHeight]);

  const send = () => {
    if (isStreaming || text.trim() === '') return;
    actions.sendMessage(text, attachments);
    setText('');
  };
  const addFiles = (files: FileList | null) => {
    if (!config.enableAttachments || !files) return;
    setNotice(null);
    for (const file of Array.from(files)) {
      // A file the page cannot read is named, not dropped without a word.
      toAttachment(file).then(actions.attachmentAdd, () => setNotice({ variant: 'error', message: `${file.name || 'A file'} could not be attached` }));
    }
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      send();
    } else if (event.key === 'Escape' && isStreaming) {
      event.preventDefault();
      actions.cancelResponse();
    }
  };
  const onPaste = (event: ClipboardEvent) => {
    if (event.clipboardData.files.length > 0) {
      event.preventDefault();
      addFiles(event.clipboardData.files);
    }
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    addFiles(event.dataTransfer.files);
  };

  return (
    <div className={cx('ac-input-area', isStreaming && 'ac-input-area--streaming')}>
      <div className="ac-input-container" onDragOver={(e) => { e.preventDefault(); setDragging(true); }} onDragLeave={() => setDragging(false)} onDrop={onDrop}>
        {attachments.length > 0 && (
          <div className="ac-attachment-bar">
            {attachments.map((attachment) => (
              <Attachment key={attachment.id} attachment={attachment} onRemove={() => actions.attachmentRemove(attachment.id)} />
            ))}
          </div>
        )}
        <div className="ac-textarea-wrapper">
          <textarea
            ref={area}
            className="ac-textarea"
            value={text}
            placeholder={config.placeholder}
            rows={1}
            onChange={(event) => setText(event.target.value)}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            aria-label={config.placeholder}
          />
          {dragging && <div className="ac-textarea__drop-overlay">Drop files to attach</div>}
        </div>
        {notice && <InputNotice variant={notice.variant} message={notice.message} />}
        <div className="ac-input-toolbar">
          <div className="ac-input-toolbar__left">
            {config.showModePicker && (
              <select className="ac-picker" value={currentMode} onChange={(e) => setCurrentMode(e.target.value as typeof currentMode)} aria-label="Mode">
                {config.availableModes.map((mode) => (
                  <option key={mode} value={mode}>
                    {MODE_LABELS[mode]}
                  </option>
                ))}
              </select>
            )}
            {config.showModelPicker && config.availableModels.length > 0 && (
              <select className="ac-picker" value={currentModelId ?? config.availableModels[0]?.id} onChange={(e) => setCurrentModelId(e.target.value)} aria-label="Model">
                {config.availableModels.map((model) => (
                  <option key={model.id} value={model.id}>
                    {model.name}
                  </option>
                ))}
              </select>
            )}
            {config.enableAttachments && (
              <label className="ac-icon-btn" title="Attach files">
                <Icon name="attach" />
                <input type="file" multiple hidden onChange={(e) => addFiles(e.target.files)} />
              </label>
            )}
          </div>
          <div className="ac-input-toolbar__right">
            {isStreaming ? (
              <button type="button" className="ac-submit-btn" onClick={() => actions.cancelResponse()}>
                ■ Stop
              </button>
            ) : (
              <button type="button" className="ac-submit-btn" onClick={send} disabled={text.trim() === '' || !actions.canSend}>
                ↑ Send
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

export function Welcome() {
  const { config } = useChatContext();
  const { sendMessage } = useChatActions();
  return (
    <div className="ac-welcome">
      <div className="ac-welcome__content">
        <div className="ac-welcome__icon">
          <Icon name="sparkle" size={28} className="ac-welcome__default-icon" />
        </div>
        <h2 className="ac-welcome__title">{config.welcomeTitle}</h2>
        {config.welcomeSubtitle && <p className="ac-welcome__subtitle">{config.welcomeSubtitle}</p>}
        {config.welcomeSuggestions.length > 0 && (
          <div className="ac-welcome__suggestions">
            {config.welcomeSuggestions.map((s) => (
              <button type="button" key={s.label} className="ac-welcome__suggestion" onClick={() => sendMessage(s.message)}>
                <Icon name={s.icon ?? 'lightbulb'} size={14} className="ac-welcome__suggestion-icon" />
                <span className="ac-welcome__suggestion-label">{s.label}</span>
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
