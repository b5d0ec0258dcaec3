// What one press of Enter sends: the text, the files and their references,
// a local task's images, and the plugin extras; or nothing.

import type { Attachment } from '../../client/messages';
import { checkLocalImages, type LocalImageAttachment } from '../session/localImages';
import { attachmentPayload, readyAttachments, type ComposerAttachment } from './attachments';
import { messageText, pluginExtras, type MentionPicks, type PluginExtras } from './plugins';

export const MAX_QUEUED = 5;

export interface ComposerSubmission {
  text: string;
  files: { refs: Attachment[]; files: File[] };
  /** A local task's images, checked and read. */
  images: LocalImageAttachment[];
  asks?: PluginExtras;
}

export interface SubmissionInput {
  boxText: string;
  picks: MentionPicks;
  attachments: readonly ComposerAttachment[];
  /** A task on this computer: its images go as images, under the local limits. */
  local: boolean;
  streaming: boolean;
  queued: number;
  disabled: boolean;
}

/** The local limits' warning of each ready image of a local task, by attachment id. */
export function localImageWarnings(attachments: readonly ComposerAttachment[]): Map<string, string> {
  const images = readyAttachments(attachments).filter((a) => a.kind === 'image');
  const warnings = checkLocalImages(images.map((a) => ({ type: a.file.type, size: a.file.size })));
  const byId = new Map<string, string>();
  images.forEach((image, index) => {
    const warning = warnings[index];
    if (warning) byId.set(image.id, warning);
  });
  return byId;
}

/** The message to send, or null when nothing may be sent now. */
export function buildSubmission(input: SubmissionInput): ComposerSubmission | null {
  if (input.disabled) return null;
  if (input.attachments.some((a) => a.status === 'reading')) return null;
  if (input.streaming && input.queued >= MAX_QUEUED) return null;
  const text = messageText(input.boxText, input.picks);
  const asks = pluginExtras(input.picks);
  let ready = readyAttachments(input.attachments);
  let images: LocalImageAttachment[] = [];
  if (input.local) {
    const warnings = localImageWarnings(input.attachments);
    images = ready
      .filter((a) => a.kind === 'image' && !warnings.has(a.id) && a.url?.startsWith('data:image/'))
      .map((a) => ({ id: a.id, filename: a.file.name, mimeType: a.file.type, kind: 'image' as const, sizeBytes: a.file.size, url: a.url ?? '' }));
    ready = ready.filter((a) => a.kind !== 'image');
  }
  if (text === '' && ready.length === 0 && images.length === 0) return null;
  const payload = attachmentPayload(ready);
  return {
    text,
    files: { refs: payload.refs, files: payload.files.map((f) => f.file) },
    images,
    ...(asks ? { asks } : {}),
  };
}
