// The files a message can carry: which ones are accepted, the limits, how a
// large image is reduced before the checks, the names of pasted files, and
// what a message sends of its ready attachments.

import type { Attachment } from '../../client/messages';
import { readAsDataUrl } from '../session/localImages';

export const MAX_ATTACHMENTS = 10;
export const MAX_FILE_BYTES = 4_194_304;
export const MAX_IMAGE_SIDE = 1568;
export const REENCODE_QUALITY = 0.9;

export const FILE_EMPTY = 'The file is empty';
export const FILE_NOT_ACCEPTED = 'Attach images, text or code, PDF, ZIP or Office documents';
export const FILE_TOO_LARGE = 'Files can be at most 4 MB';
export const IMAGE_UNREADABLE = 'Could not read the image';

export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'] as const;
/** The image types reduced on a canvas (GIFs keep their frames). */
const REDUCIBLE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

const ACCEPTED_TYPES = new Set([
  'application/json',
  'application/xml',
  'application/yaml',
  'application/x-yaml',
  'application/javascript',
  'application/sql',
  'application/pdf',
  'application/zip',
]);

const DOCUMENT_EXTENSIONS = ['pdf', 'zip', 'docx', 'xlsx', 'pptx', 'doc', 'xls', 'ppt'];

/** Text and source files, accepted by name whatever type the system gives them (".ts" often reads as video). */
export const TEXT_EXTENSIONS = [
  // Text, data and configuration
  'txt', 'text', 'md', 'markdown', 'mdx', 'json', 'jsonc', 'json5', 'jsonl', 'ndjson', 'yaml', 'yml', 'toml', 'ini', 'cfg', 'conf',
  'env', 'properties', 'log', 'csv', 'tsv', 'xml', 'xsd', 'xsl', 'plist', 'lock',
  // Web
  'html', 'htm', 'css', 'scss', 'sass', 'less', 'js', 'mjs', 'cjs', 'jsx', 'ts', 'mts', 'cts', 'tsx', 'vue', 'svelte', 'astro',
  'graphql', 'gql',
  // Languages
  'py', 'pyi', 'ipynb', 'rb', 'go', 'rs', 'java', 'kt', 'kts', 'scala', 'sc', 'groovy', 'gradle', 'c', 'h', 'cc', 'cpp', 'cxx',
  'hpp', 'hh', 'hxx', 'cs', 'csx', 'fs', 'fsx', 'vb', 'swift', 'm', 'mm', 'php', 'pl', 'pm', 'r', 'lua', 'dart', 'ex', 'exs',
  'erl', 'hrl', 'clj', 'cljs', 'edn', 'hs', 'elm', 'ml', 'mli', 'nim', 'zig', 'jl', 'sol', 'asm', 's', 'v', 'sv', 'vhd',
  // Shells, build and infrastructure
  'sql', 'sh', 'bash', 'zsh', 'fish', 'ps1', 'psm1', 'psd1', 'bat', 'cmd', 'tf', 'tfvars', 'hcl', 'nix', 'proto', 'thrift',
  'avsc', 'cmake', 'mk', 'make', 'dockerfile', 'containerfile', 'gitignore', 'gitattributes', 'editorconfig', 'npmrc', 'nvmrc',
  // Documents as text
  'diff', 'patch', 'rst', 'tex', 'bib', 'adoc', 'asciidoc', 'org', 'svg',
] as const;

const ACCEPTED_EXTENSIONS = new Set<string>([...DOCUMENT_EXTENSIONS, ...TEXT_EXTENSIONS]);

/** The text after the last "." of the name's last path segment, in lower case; "" without one. */
export function extensionOf(name: string): string {
  const last = name.split(/[/\\]/).at(-1) ?? '';
  const dot = last.lastIndexOf('.');
  return dot < 0 ? '' : last.slice(dot + 1).toLowerCase();
}

export const isImageType = (type: string) => (IMAGE_TYPES as readonly string[]).includes(type);

/** Whether a file of this type and name may be attached. */
export function isAccepted(type: string, name: string): boolean {
  const t = type.toLowerCase();
  if (isImageType(t) || t.startsWith('text/') || ACCEPTED_TYPES.has(t)) return true;
  if (t.includes('officedocument') || t.startsWith('application/vnd.ms-') || t === 'application/msword') return true;
  return ACCEPTED_EXTENSIONS.has(extensionOf(name));
}

/** Why a file is refused, or null: empty, not accepted, then too large. */
export function refusal(file: { type: string; name: string; size: number }): string | null {
  if (file.size === 0) return FILE_EMPTY;
  if (!isAccepted(file.type, file.name)) return FILE_NOT_ACCEPTED;
  if (file.size > MAX_FILE_BYTES) return FILE_TOO_LARGE;
  return null;
}

/** How many of `adding` files fit beside the ones that count, and the notice when not all do. */
export function admit(counted: number, adding: number): { take: number; notice: string | null } {
  const room = Math.max(0, MAX_ATTACHMENTS - counted);
  if (adding <= room) return { take: adding, notice: null };
  const base = `A message can include at most ${String(MAX_ATTACHMENTS)} files`;
  return { take: room, notice: room > 0 ? `${base} — only ${String(room)} added` : base };
}

/** The name of a pasted file that came without one; `position` counts from 1. */
export function pastedName(type: string, now: number, position: number): string {
  // Only letters and digits of the subtype: a strange type cannot put a path or a query into the name.
  const subtype = (type.split('/')[1]?.split(/[+;]/)[0] ?? '').replace(/[^a-z0-9]/gi, '').toLowerCase();
  const ext = type === 'image/jpeg' ? 'jpg' : subtype || 'png';
  return `pasted-image-${String(now)}-${String(position)}.${ext}`;
}

/** Pasted or dropped files, each with a name (pasted ones without one are named by their type). */
export function namedFiles(files: readonly File[], now: number = Date.now()): File[] {
  return files.map((file, index) =>
    file.name ? file : new File([file], pastedName(file.type, now, index + 1), { type: file.type, lastModified: file.lastModified }),
  );
}

export function visionWarning(modelName: string): string {
  return `${modelName} does not see images: the agent gets the file`;
}

// ---------------------------------------------------------------------------
// Image reduction

export interface ImageCodec {
  /** The image's size; throws when it cannot be decoded. */
  decode(file: Blob): Promise<{ width: number; height: number; draw(width: number, height: number): Promise<Blob | null>; close(): void }>;
}

/** The target size of an image: its longer side at most `MAX_IMAGE_SIDE`, at least 1 pixel each way. */
export function reducedSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  const scale = longer > MAX_IMAGE_SIDE ? MAX_IMAGE_SIDE / longer : 1;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** Decodes with createImageBitmap and encodes again on a canvas, in the image's own type at quality 0.9. */
export const canvasCodec: ImageCodec = {
  async decode(file) {
    const bitmap = await createImageBitmap(file);
    return {
      width: bitmap.width,
      height: bitmap.height,
      draw(width, height) {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        if (!context) return Promise.resolve(null);
        context.imageSmoothingQuality = 'high';
        context.drawImage(bitmap, 0, 0, width, height);
        return new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, file.type, REENCODE_QUALITY));
      },
      close: () => bitmap.close(),
    };
  },
};

/**
 * A PNG, JPEG or WebP image whose longer side exceeds 1,568 pixels, or that
 * is larger than 4 MB, scaled down and encoded again; the result replaces the
 * image only when it is smaller. Other files come back as they are.
 */
export async function reduceImage(file: File, codec: ImageCodec = canvasCodec): Promise<File> {
  if (!REDUCIBLE_TYPES.includes(file.type)) return file;
  const image = await codec.decode(file);
  try {
    if (Math.max(image.width, image.height) <= MAX_IMAGE_SIDE && file.size <= MAX_FILE_BYTES) return file;
    const size = reducedSize(image.width, image.height);
    const blob = await image.draw(size.width, size.height);
    if (!blob || blob.size >= file.size) return file;
    return new File([blob], file.name, { type: file.type, lastModified: file.lastModified });
  } finally {
    image.close();
  }
}

// ---------------------------------------------------------------------------
// The composer's attachments

export type AttachmentStatus = 'reading' | 'ready' | 'error';

export interface ComposerAttachment {
  /** The composer's own id. */
  id: string;
  /** The file as it will be sent (an image after its reduction). */
  file: File;
  kind: 'image' | 'file';
  status: AttachmentStatus;
  error: string | null;
  /** An image's data URL, once read. */
  url: string | null;
}

/** Reduces (images), checks and reads one file. */
export async function prepareAttachment(id: string, original: File, codec: ImageCodec = canvasCodec): Promise<ComposerAttachment> {
  const image = isImageType(original.type);
  const base = { id, kind: image ? ('image' as const) : ('file' as const), url: null };
  if (!image) {
    const refused = refusal(original);
    return { ...base, file: original, status: refused ? 'error' : 'ready', error: refused };
  }
  let file = original;
  try {
    if (original.size > 0) file = await reduceImage(original, codec);
  } catch (error) {
    return { ...base, file: original, status: 'error', error: error instanceof Error && error.message ? error.message : IMAGE_UNREADABLE };
  }
  const refused = refusal(file);
  if (refused) return { ...base, file, status: 'error', error: refused };
  try {
    return { ...base, file, status: 'ready', error: null, url: await readAsDataUrl(file) };
  } catch (error) {
    return { ...base, file, status: 'error', error: error instanceof Error && error.message ? error.message : IMAGE_UNREADABLE };
  }
}

/** The attachments that count towards the limit: all but those in error. */
export const countedAttachments = (attachments: readonly ComposerAttachment[]) => attachments.filter((a) => a.status !== 'error').length;

export const readyAttachments = (attachments: readonly ComposerAttachment[]) => attachments.filter((a) => a.status === 'ready');

/** What a message sends of its ready attachments: the files to upload and the references shown. */
export function attachmentPayload(attachments: readonly ComposerAttachment[]): { files: { file: File; filename: string }[]; refs: Attachment[] } {
  const ready = readyAttachments(attachments);
  return {
    files: ready.map((a) => ({ file: a.file, filename: a.file.name })),
    refs: ready.map((a) => ({
      id: a.id,
      filename: a.file.name,
      mimeType: a.file.type || 'application/octet-stream',
      kind: a.kind,
      sizeBytes: a.file.size,
      ...(a.url ? { url: a.url } : {}),
    })),
  };
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${String(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(bytes < 10 * 1024 ? 1 : 0)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
