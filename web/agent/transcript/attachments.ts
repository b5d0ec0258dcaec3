// Attachment images and downloads: the bytes come from the thread's agent,
// the page shows them through object URLs it makes itself.

import { useEffect, useMemo, useState } from 'react';
import type { Attachment, UIMessage } from '../../client/messages';
import { resetAtSessionEnd } from '../../shell';

export interface AttachmentContent {
  attachment: { mimeType: string; filename: string };
  bytes: Uint8Array;
}

export type AttachmentReader = (attachmentId: string) => Promise<AttachmentContent>;

/** Object URLs of image attachments by id, for the session's lifetime; a failed read stays null. */
const imageUrls = new Map<string, Promise<string | null>>();
const resolvedUrls = resetAtSessionEnd(new Map<string, string>(), (urls) => {
  for (const url of urls.values()) URL.revokeObjectURL(url);
  urls.clear();
  imageUrls.clear();
});

function objectUrl(content: AttachmentContent): string {
  const bytes = new Uint8Array(content.bytes);
  return URL.createObjectURL(new Blob([bytes], { type: content.attachment.mimeType }));
}

function imageUrl(id: string, read: AttachmentReader): Promise<string | null> {
  let pending = imageUrls.get(id);
  if (!pending) {
    pending = read(id).then(
      (content) => {
        const url = objectUrl(content);
        resolvedUrls.set(id, url);
        return url;
      },
      () => null,
    );
    imageUrls.set(id, pending);
  }
  return pending;
}

type WithUrl = Attachment & { url?: unknown };

const needsUrl = (a: WithUrl) => a.kind === 'image' && typeof a.url !== 'string';

/**
 * The messages with the object URLs of their image attachments filled in as
 * they arrive. Messages without such images stay the same objects.
 */
export function useAttachmentImages(messages: readonly UIMessage[], read: AttachmentReader | undefined): readonly UIMessage[] {
  const [version, setVersion] = useState(0);
  const missing = useMemo(() => {
    const ids: string[] = [];
    for (const message of messages) {
      for (const attachment of (message.attachments ?? []) as WithUrl[]) {
        if (needsUrl(attachment) && !resolvedUrls.has(attachment.id)) ids.push(attachment.id);
      }
    }
    return ids;
    // version: re-check after URLs arrive.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, version]);

  useEffect(() => {
    if (!read || missing.length === 0) return;
    let live = true;
    Promise.all(missing.map((id) => imageUrl(id, read)))
      .then((urls) => {
        if (live && urls.some((u) => u !== null)) setVersion((v) => v + 1);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [missing, read]);

  return useMemo(() => {
    let changed = false;
    const out = messages.map((message) => {
      const list = message.attachments as WithUrl[] | undefined;
      if (!list?.some((a) => needsUrl(a) && resolvedUrls.has(a.id))) return message;
      changed = true;
      return {
        ...message,
        attachments: list.map((a) => (needsUrl(a) && resolvedUrls.has(a.id) ? { ...a, url: resolvedUrls.get(a.id) } : a)),
      } as UIMessage;
    });
    return changed ? out : messages;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, version]);
}

/** Downloads attachment `id` under its own file name. */
export async function downloadAttachment(id: string, read: AttachmentReader, doc: Document = document): Promise<void> {
  const content = await read(id);
  const url = objectUrl(content);
  const link = doc.createElement('a');
  link.href = url;
  link.download = content.attachment.filename;
  link.rel = 'noopener';
  link.style.display = 'none';
  doc.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
