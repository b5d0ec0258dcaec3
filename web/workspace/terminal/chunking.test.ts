import { describe, expect, it } from 'vitest';
import { chunkText, chunkUtf8, encodeUtf8 } from './chunking';

const lengths = (chunks: { length: number }[]) => chunks.map((c) => c.length);

describe('chunkText', () => {
  it.each([
    { name: 'empty text', text: '', limit: 4, expected: [] },
    { name: 'shorter than the limit', text: 'abc', limit: 4, expected: [3] },
    { name: 'exactly the limit', text: 'abcd', limit: 4, expected: [4] },
    { name: '40 000 characters', text: 'x'.repeat(40_000), limit: 16_384, expected: [16_384, 16_384, 7_232] },
    {
      name: 'a pair across the first cut moves the cut one unit earlier',
      text: `${'x'.repeat(16_383)}😀${'y'.repeat(100)}`,
      limit: 16_384,
      expected: [16_383, 102],
    },
    { name: 'a pair ending exactly at the cut stays', text: `${'x'.repeat(16_382)}😀y`, limit: 16_384, expected: [16_384, 1] },
    { name: 'a limit of one keeps a pair whole', text: 'a😀b', limit: 1, expected: [1, 2, 1] },
    { name: 'a lone high surrogate is cut like any unit', text: 'ab\ud83dcd', limit: 3, expected: [3, 2] },
  ])('$name', ({ text, limit, expected }) => {
    const chunks = chunkText(text, limit);
    expect(lengths(chunks)).toEqual(expected);
    expect(chunks.join('')).toBe(text);
  });

  it('never leaves half a pair at the end of a chunk', () => {
    const text = '😀'.repeat(20_001);
    for (const chunk of chunkText(text, 16_384)) expect(chunk).toMatch(/^(?:😀)+$/u);
  });
});

describe('chunkUtf8', () => {
  it.each([
    { name: 'ASCII over two frames', text: 'a'.repeat(70_000), limit: 65_536, expected: [65_536, 4_464] },
    // "é" is two bytes: 32 768 of them are 65 536 bytes, one more crosses the cut.
    { name: 'a two-byte character on the cut', text: `a${'é'.repeat(32_768)}`, limit: 65_536, expected: [65_535, 2] },
    { name: 'a four-byte character on the cut', text: `ab${'😀'.repeat(16_384)}`, limit: 65_536, expected: [65_534, 4] },
    { name: 'a limit below one character keeps at least one byte', text: '😀', limit: 2, expected: [2, 2] },
  ])('$name', ({ text, limit, expected }) => {
    const bytes = encodeUtf8(text);
    const chunks = chunkUtf8(bytes, limit);
    expect(lengths(chunks)).toEqual(expected);
    expect(chunks.reduce((n, c) => n + c.length, 0)).toBe(bytes.length);
  });
});
