// @vitest-environment node
// Message text comes from the model and from whatever it quotes: the math finder must take any of
// it without throwing, in one pass, and only take out formulas as they were written.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { propertyRuns } from '../../../client/testing/properties';
import { findMath, PLACEHOLDER, type FoundMath } from './delimiters';

// Text mostly of what the finder looks at, with any character now and then.
const mathChar = fc.oneof(
  { weight: 8, arbitrary: fc.constantFrom('$', '$$', '\\', '\\(', '\\)', '\\[', '\\]', '(', ')', '[', ']', '`', '```', '~~~', '\n', '\n\n', ' ', '\t', '\r', 'x', '1', '_', '*') },
  { weight: 1, arbitrary: fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }) },
  { weight: 1, arbitrary: fc.integer({ min: 0, max: 0xffff }).map((code) => String.fromCharCode(code)) },
);
const mathText = fc.string({ unit: mathChar, maxLength: 120, size: 'max' });

const DELIMITERS: Record<string, [string, string]> = {
  'inline $': ['$', '$'],
  'inline \\(': ['\\(', '\\)'],
  'display $$': ['$$', '$$'],
  'display \\[': ['\\[', '\\]'],
};

/** The text with each placeholder given its formula as written: the text findMath was given. */
function restored(found: FoundMath): string {
  return found.text.replace(PLACEHOLDER, (_, index: string) => found.formulas[Number(index)]!.source);
}

/** Where each formula starts in the text findMath was given. */
function starts(found: FoundMath): number[] {
  const at: number[] = [];
  let shift = 0;
  for (const match of found.text.matchAll(PLACEHOLDER)) {
    const formula = found.formulas[Number(match[1])]!;
    at.push(match.index + shift);
    shift += formula.source.length - match[0].length;
  }
  return at;
}

const SPACE = /^[ \t\n\r\f\v]|[ \t\n\r\f\v]$/;

describe('findMath on any text', () => {
  it('never throws, and takes formulas out only as they were written', () => {
    fc.assert(
      fc.property(mathText, (text) => {
        const found = findMath(text);
        if (!found) return;
        expect(found.formulas.length).toBeGreaterThan(0);
        expect(restored(found)).toBe(text);
        // Each placeholder once, in order.
        expect([...found.text.matchAll(PLACEHOLDER)].map((m) => Number(m[1]))).toEqual(found.formulas.map((_, i) => i));
        const at = starts(found);
        for (const [i, formula] of found.formulas.entries()) {
          const kind = formula.source.startsWith('\\(') ? 'inline \\(' : formula.source.startsWith('\\[') ? 'display \\[' : formula.source.startsWith('$$') ? 'display $$' : 'inline $';
          const [open, close] = DELIMITERS[kind]!;
          expect(formula.display).toBe(kind.startsWith('display'));
          expect(formula.source).toBe(open + formula.tex + close);
          expect(text.slice(at[i], at[i]! + formula.source.length)).toBe(formula.source);
          // No formula crosses a blank line.
          expect(formula.tex).not.toMatch(/\n[ \t\r]*\n/);
          if (kind !== 'inline $') expect(formula.tex.trim()).not.toBe('');
          else {
            // A single dollar opens before, and closes after, a character other than white space
            // (ASCII white space: "$\u00A0$" is a formula), and not before a digit.
            expect(formula.tex).not.toBe('');
            expect(formula.tex).not.toMatch(SPACE);
            expect(text[at[i]! + formula.source.length] ?? '').not.toMatch(/[0-9]/);
          }
        }
      }),
      propertyRuns(500),
    );
  });

  it('leaves code spans and fenced code alone', () => {
    const code = fc.string({ unit: mathChar, maxLength: 60 }).map((t) => t.replace(/`/g, "'").replace(/\n\s*\n/g, '\n'));
    fc.assert(
      fc.property(code, (inside) => {
        expect(findMath(`\`${inside}\``)).toBeNull();
        expect(findMath(`\`\`\`\n${inside.replace(/\n/g, '\n ')}\n\`\`\``)).toBeNull();
      }),
      propertyRuns(300),
    );
  });

  it('finds a formula written between any pair of delimiters', () => {
    const tex = fc.string({ unit: fc.constantFrom('x', '1', '^', '_', '{', '}', '+', ' ', '*', 'é'), minLength: 1, maxLength: 20 }).filter((t) => t.trim() === t && t !== '');
    fc.assert(
      fc.property(fc.constantFrom(...Object.entries(DELIMITERS)), tex, ([kind, [open, close]], formula) => {
        const found = findMath(`so ${open}${formula}${close} holds`);
        expect(found?.formulas).toEqual([{ tex: formula, display: kind.startsWith('display'), source: open + formula + close }]);
      }),
      propertyRuns(300),
    );
  });
});

// Cases the properties found, kept as they were. A backslash before a line break took the break as
// escaped, so a formula ran on across the blank line after it; a single dollar takes only ASCII
// white space for white space.
describe('findMath on the cases found', () => {
  it.each([
    ['$\u00A0$', [['\u00A0', false]]],
    ['$\\\n\n$$', null],
    ['a $x\\\n\ny$ b', null],
    ['$$x\\\n\ny$$', null],
    ['\\(x\\\n \t\ny\\)', null],
    ['\\[x\\\r\n\r\ny\\]', null],
    ['$x\\\ny$', [['x\\\ny', false]]],
    ['\\[x\\\ny\\]', [['x\\\ny', true]]],
  ])('%j', (text, formulas) => {
    expect(findMath(text)?.formulas.map((f) => [f.tex, f.display]) ?? null).toEqual(formulas);
  });
});

describe('findMath on long adversarial text', () => {
  // Each is read in one pass, in well under a second. Many openers without a closer once cost a
  // scan of the rest of the text each: minutes at these sizes, past the budget of these tests.
  it.each<[string, string]>([
    ['dollars', '$'.repeat(500_000)],
    ['many formulas', '$a'.repeat(100_000)],
    ['inline openers without a closer', '$a '.repeat(200_000)],
    ['display formulas', '$$a '.repeat(150_000)],
    ['parenthesis openers', '\\('.repeat(250_000)],
    ['bracket openers', '\\['.repeat(250_000)],
    ['openers and escapes', '\\(\\\\'.repeat(125_000)],
    ['backslashes', '\\'.repeat(500_000)],
    ['openers on many lines', '\\(\n'.repeat(150_000)],
    ['an opener before many lines', `\\(${'\n x'.repeat(200_000)}`],
    ['an opener before long white space', `$$\n${' '.repeat(500_000)}x`],
    ['backtick runs of every length', `${Array.from({ length: 1400 }, (_, i) => `${'`'.repeat(i + 1)}a`).join('')}$x$`],
    ['backtick runs and openers', `${'`a``'.repeat(150_000)}$x`],
    ['fences', `${'```\n'.repeat(150_000)}$x$`],
    ['fences with a backtick in the info', `${'```a`\n'.repeat(150_000)}$x$`],
  ])('%s', (_, text) => {
    const found = findMath(text);
    if (found) expect(restored(found)).toBe(text);
  }, 60_000);
});
