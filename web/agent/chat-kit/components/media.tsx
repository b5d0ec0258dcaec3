import { useEffect, useState } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { Icon } from '../elements';
import { attachmentImageUrl, safeImageUrl, safeMediaUrl } from '../urls';
import type { ChatAttachment, ImagePart, VideoPart } from '../types';

export function ImageLightbox({ src, title, onClose }: { src: string; title: string; onClose: () => void }) {
  const [zoom, setZoom] = useState(1);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="ac-lightbox" data-testid="image-lightbox" role="dialog" aria-modal="true" aria-label={title} onClick={onClose}>
      <div className="ac-lightbox__chrome" onClick={(event) => event.stopPropagation()}>
        <div className="ac-lightbox__group ac-lightbox__group--left">
          <span className="ac-lightbox__title">{title}</span>
        </div>
        <div className="ac-lightbox__group ac-lightbox__group--right">
          <button type="button" className="ac-lightbox__btn" aria-label="Zoom out" onClick={() => setZoom((z) => Math.max(0.25, z / 1.25))}>
            <Icon name="zoom-out" />
          </button>
          <button type="button" className="ac-lightbox__btn" aria-label="Zoom in" onClick={() => setZoom((z) => Math.min(8, z * 1.25))}>
            <Icon name="zoom-in" />
          </button>
          <span className="ac-lightbox__divider" />
          <button type="button" className="ac-lightbox__btn" aria-label="Close" onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
      </div>
      <div className="ac-lightbox__stage">
        <img className="ac-lightbox__image" src={src} alt={title} style={{ transform: `scale(${String(zoom)})` }} onClick={(event) => event.stopPropagation()} />
      </div>
    </div>
  );
}

function Zoomable({ src, alt, caption, testId }: { src: string; alt: string; caption?: string | undefined; testId: string }) {
  const [open, setOpen] = useState(false);
  const [broken, setBroken] = useState(false);
  if (broken) return <div className="ac-media__unavailable">Image unavailable</div>;
  return (
    <figure className="ac-media" data-testid={testId}>
      <button type="button" className="ac-media__link" onClick={() => setOpen(true)} aria-label={`Open ${alt || 'image'}`}>
        <img className="ac-media__image ac-image" src={src} alt={alt} loading="lazy" decoding="async" onError={() => setBroken(true)} />
      </button>
      {caption && <figcaption className="ac-media__caption">{caption}</figcaption>}
      {open && <ImageLightbox src={src} title={alt || caption || 'Image'} onClose={() => setOpen(false)} />}
    </figure>
  );
}

export function ImageContent({ part }: { part: ImagePart }) {
  const src = safeImageUrl(part.src);
  if (!src) return <div className="ac-media__unavailable" data-testid="image-content">Image unavailable</div>;
  return <Zoomable src={src} alt={part.alt ?? ''} caption={part.caption} testId="image-content" />;
}

export function VideoContent({ part }: { part: VideoPart }) {
  const src = safeMediaUrl(part.src);
  return (
    <figure className="ac-media" data-testid="video-content">
      {src ? <video className="ac-media__video" src={src} controls preload="metadata" /> : <div className="ac-media__unavailable">Video unavailable</div>}
      {part.caption && <figcaption className="ac-media__caption">{part.caption}</figcaption>}
    </figure>
  );
}

function formatSize(bytes: number | undefined): string | undefined {
  if (bytes === undefined) return undefined;
  if (bytes < 1024) return `${String(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function Attachment({ attachment, onRemove }: { attachment: ChatAttachment; onRemove?: (() => void) | undefined }) {
  const { config, callbacks } = useChatRenderContext();
  const Override = config.attachmentOverrides[attachment.type];
  if (Override) return <Override attachment={attachment} {...(onRemove ? { onRemove } : {})} />;
  if (attachment.type === 'image') {
    const src = attachmentImageUrl(attachment.src);
    return (
      <span className="ac-attachment-image">
        {src ? <img className="ac-attachment-image__img" src={src} alt={attachment.alt} /> : <Icon name="file-media" />}
        <span className="ac-attachment-image__label">{attachment.filename}</span>
        {onRemove && (
          <button type="button" className="ac-attachment-image__remove" aria-label={`Remove ${attachment.filename}`} onClick={onRemove}>
            ×
          </button>
        )}
      </span>
    );
  }
  const size = formatSize(attachment.size);
  return (
    <button type="button" className="ac-attachment-image ac-attachment-image__link" onClick={() => callbacks.onFileOpen?.(attachment.uri)} title={attachment.filename}>
      <Icon name="file" size={14} />
      <span className="ac-attachment-image__label">{attachment.filename}</span>
      {size && <span className="ac-attachment-image__size">{size}</span>}
    </button>
  );
}
