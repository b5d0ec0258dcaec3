// Which images a local task accepts, and how they travel: as data URLs in
// the run request (the local runtime hands them to the model).

import type { Attachment } from '../../client/messages';

export const LOCAL_IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;
export const MAX_LOCAL_IMAGE_BYTES = 5_242_880;
export const MAX_LOCAL_IMAGES_BYTES = 10_485_760;

export const WRONG_TYPE = 'Local tasks accept PNG, JPEG, GIF or WebP images';
export const EMPTY_IMAGE = 'The image is empty';
export const IMAGE_TOO_LARGE = 'Image exceeds 5 MB limit for local tasks';
export const IMAGES_TOO_LARGE = 'Images exceed 10 MB in total for local tasks';
export const UNREADABLE_IMAGE = 'Could not read the image';

/** The warning for one image, given the bytes of the images already accepted; null when it is accepted. */
export function localImageWarning(file: { type: string; size: number }, acceptedBytes: number): string | null {
  if (!(LOCAL_IMAGE_TYPES as readonly string[]).includes(file.type)) return WRONG_TYPE;
  if (file.size === 0) return EMPTY_IMAGE;
  if (file.size > MAX_LOCAL_IMAGE_BYTES) return IMAGE_TOO_LARGE;
  if (acceptedBytes + file.size > MAX_LOCAL_IMAGES_BYTES) return IMAGES_TOO_LARGE;
  return null;
}

/** The warnings of a list of images, in order, counting only the accepted ones towards the total. */
export function checkLocalImages(files: readonly { type: string; size: number }[]): (string | null)[] {
  let accepted = 0;
  return files.map((file) => {
    const warning = localImageWarning(file, accepted);
    if (warning === null) accepted += file.size;
    return warning;
  });
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(UNREADABLE_IMAGE)));
    reader.onerror = () => reject(new Error(UNREADABLE_IMAGE));
    reader.readAsDataURL(file);
  });
}

/** An image the composer holds for a local task. */
export interface LocalImage {
  /** The composer's local id. */
  id: string;
  file: Blob & { name?: string };
  /** Whether the composer finished preparing it. */
  ready: boolean;
  warning?: string | null;
  /** Its data URL, once read. */
  url?: string;
}

export interface LocalImageAttachment extends Attachment {
  kind: 'image';
  /** The image as a data: URL. */
  url: string;
}

/** Checks a local task's images and reads the accepted ones: each gets its warning or its data URL. */
export async function prepareLocalImages(images: readonly LocalImage[]): Promise<LocalImage[]> {
  const warnings = checkLocalImages(images.map((image) => ({ type: image.file.type, size: image.file.size })));
  return Promise.all(
    images.map(async (image, index) => {
      const warning = warnings[index] ?? null;
      if (warning !== null) return { ...image, warning };
      try {
        return { ...image, warning: null, url: image.url ?? (await readAsDataUrl(image.file)) };
      } catch {
        return { ...image, warning: UNREADABLE_IMAGE };
      }
    }),
  );
}

/** What a local run sends of its images: the attachments shown and the image URLs. */
export function localImagePayload(images: readonly LocalImage[]): { attachments: LocalImageAttachment[]; imageUrls: string[] } {
  const attachments = images
    .filter((image): image is LocalImage & { url: string } => image.ready && !image.warning && typeof image.url === 'string')
    .map((image) => ({
      id: image.id,
      filename: image.file.name ?? 'image',
      mimeType: image.file.type,
      kind: 'image' as const,
      sizeBytes: image.file.size,
      url: image.url,
    }));
  return { attachments, imageUrls: imageUrlsOf(attachments) };
}

/** The image URLs a local run takes: data: URLs of images only. */
export const imageUrlsOf = (attachments: readonly { url: string }[]) => attachments.map((a) => a.url).filter((url) => url.startsWith('data:image/'));
