const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;
const isContinuationByte = (byte: number) => (byte & 0xc0) === 0x80;

/**
 * Cuts `text` into pieces of at most `limit` UTF-16 code units, never between
 * the two halves of a surrogate pair (a cut that would fall there moves one
 * unit earlier).
 */
export function chunkText(text: string, limit: number): string[] {
  if (limit < 1) throw new RangeError('chunk limit must be at least 1');
  const chunks: string[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(start + limit, text.length);
    if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end))) {
      // A limit of one unit cannot hold a pair: keep the pair whole rather than split it.
      end = end - 1 > start ? end - 1 : end + 1;
    }
    chunks.push(text.slice(start, end));
    start = end;
  }
  return chunks;
}

/**
 * Cuts `bytes` into pieces of at most `limit` bytes, moving a cut back while
 * it would fall on a UTF-8 continuation byte, so each piece ends on a
 * character boundary of valid UTF-8; a piece keeps at least one byte.
 * The pieces are views of `bytes`.
 */
export function chunkUtf8(bytes: Uint8Array, limit: number): Uint8Array[] {
  if (limit < 1) throw new RangeError('chunk limit must be at least 1');
  const chunks: Uint8Array[] = [];
  let start = 0;
  while (start < bytes.length) {
    let end = Math.min(start + limit, bytes.length);
    if (end < bytes.length) {
      let cut = end;
      while (cut > start && isContinuationByte(bytes[cut] ?? 0)) cut -= 1;
      end = cut > start ? cut : end;
    }
    chunks.push(bytes.subarray(start, end));
    start = end;
  }
  return chunks;
}

const utf8Decoder = new TextDecoder();
const utf8Encoder = new TextEncoder();

/** UTF-8 bytes as text; malformed sequences become U+FFFD. */
export const decodeUtf8 = (bytes: Uint8Array): string => utf8Decoder.decode(bytes);

/** Text as UTF-8 bytes. */
export const encodeUtf8 = (text: string): Uint8Array => utf8Encoder.encode(text);

/** A string whose characters are bytes 0-255 (the emulator's binary input) as bytes. */
export function binaryStringBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}
