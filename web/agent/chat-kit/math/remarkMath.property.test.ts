// @vitest-environment node
// The Markdown tree that comes back holds the placeholders wherever the message put them, with
// indexes of any kind: putting the formulas back must not throw, leave no known placeholder
// behind, and lose nothing of the text.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { propertyRuns } from '../../../client/testing/properties';
import { findMath, placeholder, PLACEHOLDER, type Formula } from './delimiters';
import { MATH_INDEX, remarkMath } from './remarkMath';

type Tree = Parameters<ReturnType<typeof remarkMath>>[0];

const formula = fc.record({ tex: fc.string({ maxLength: 8 }), display: fc.boolean() }).map(({ tex, display }): Formula => ({
  tex,
  display,
  source: display ? `$$${tex}$$` : `$${tex}$`,
}));
const formulas = fc.array(formula, { maxLength: 5 });
// Text with placeholders for formulas that are there and for ones that are not.
const withPlaceholders = fc
  .array(fc.oneof(fc.string({ maxLength: 6 }), fc.constantFrom(' ', '\n', '\uE000', '\uE001', '\uE000x\uE001'), fc.nat(7).map(placeholder)), { maxLength: 6 })
  .map((parts) => parts.join(''));

const leaf = fc.oneof(
  withPlaceholders.map((value): Tree => ({ type: 'text', value })),
  withPlaceholders.map((value): Tree => ({ type: 'inlineCode', value })),
  withPlaceholders.map((value): Tree => ({ type: 'code', value })),
  fc.tuple(withPlaceholders, fc.option(withPlaceholders)).map(([url, title]): Tree => ({ type: 'link', url, title, children: [{ type: 'text', value: 'link' }] })),
  fc.tuple(withPlaceholders, fc.option(withPlaceholders)).map(([url, alt]): Tree => ({ type: 'image', url, alt })),
  // A paragraph of one formula, which becomes a block when the formula is display math.
  fc.tuple(fc.constantFrom('', ' ', '\n '), fc.nat(5), fc.constantFrom('', ' ', ' \n')).map(([a, n, b]): Tree => ({ type: 'paragraph', children: [{ type: 'text', value: a + placeholder(n) + b }] })),
);
const { tree } = fc.letrec<{ tree: Tree; node: Tree }>((tie) => ({
  node: fc.oneof({ depthSize: 'small', withCrossShrink: true }, leaf, tie('tree')),
  tree: fc
    .tuple(fc.constantFrom('paragraph', 'emphasis', 'blockquote', 'listItem'), fc.array(tie('node'), { maxLength: 4 }))
    .map(([type, children]): Tree => ({ type, children })),
}));

/** Every string of the tree that may hold a placeholder. */
function strings(node: Tree): string[] {
  const own = [node.value, node.url, node.title, node.alt].filter((s): s is string => typeof s === 'string');
  return [...own, ...(node.children ?? []).flatMap(strings)];
}

/** The text the tree shows, a formula as its source; `text` gives what a text node shows. */
function shown(node: Tree, text = (value: string) => value): string {
  if (node.type === 'acMath') return node.data?.hChildren[0]?.value ?? '';
  if (node.type === 'text') return text(node.value ?? '');
  return (node.children ?? []).map((child) => shown(child, text)).join('');
}

const known = (formulasGiven: readonly Formula[]) => (text: string) => [...text.matchAll(PLACEHOLDER)].some((m) => Number(m[1]) < formulasGiven.length);

describe('remarkMath', () => {
  it('puts back every formula it knows, anywhere in the tree, and loses no text', () => {
    fc.assert(
      fc.property(tree, formulas, (before, given) => {
        const restore = (text: string) => text.replace(PLACEHOLDER, (whole, n: string) => given[Number(n)]?.source ?? whole);
        // The plugin changes the tree in place: keep fast-check's value as it was, for shrinking.
        const root = structuredClone(before);
        remarkMath(given)(root);
        expect(strings(root).filter(known(given))).toEqual([]);
        // Only the white space around a display formula alone in its paragraph goes. (A placeholder
        // is read within one text: Markdown makes one text of the characters it has no use for.)
        expect(shown(root).replace(/\s/g, '')).toBe(shown(before, restore).replace(/\s/g, ''));
        const walk = (node: Tree): void => {
          if (node.type === 'acMath') {
            const index = Number(node.data?.hProperties[MATH_INDEX]);
            expect(node.data?.hChildren).toEqual([{ type: 'text', value: given[index]?.source }]);
          }
          node.children?.forEach(walk);
        };
        walk(root);
      }),
      propertyRuns(300),
    );
  });

  it('gives back the message text findMath read, in a paragraph of one text', () => {
    const text = fc.string({ unit: fc.constantFrom('$', '$$', '\\(', '\\)', '\\[', '\\]', '`', '\n', ' ', 'x', '1', '\uE000'), maxLength: 60, size: 'max' });
    fc.assert(
      fc.property(text, (message) => {
        const found = findMath(message);
        if (!found) return;
        const root: Tree = { type: 'root', children: [{ type: 'paragraph', children: [{ type: 'text', value: found.text }] }] };
        remarkMath(found.formulas)(root);
        expect(shown(root).replace(/\s/g, '')).toBe(message.replace(/\s/g, ''));
        expect(strings(root).filter(known(found.formulas))).toEqual([]);
      }),
      propertyRuns(300),
    );
  });

  // A case the first property found, kept as it was.
  it('reads a placeholder only within one text', () => {
    const root: Tree = { type: 'paragraph', children: [{ type: 'text', value: '\uE000' }, { type: 'text', value: '0\uE001' }] };
    remarkMath([{ tex: 'x', display: false, source: '$x$' }])(root);
    expect(root.children).toEqual([{ type: 'text', value: '\uE000' }, { type: 'text', value: '0\uE001' }]);
  });
});
