import { describe, expect, it } from 'vitest';
import { findMath, placeholder } from './delimiters';

/** The formulas found, as [tex, display], and the text Markdown then reads (placeholders as «n»). */
function found(text: string): { formulas: [string, boolean][]; text: string } | null {
  const math = findMath(text);
  if (!math) return null;
  return {
    formulas: math.formulas.map((f) => [f.tex, f.display]),
    text: math.formulas.reduce((out, _, i) => out.replace(placeholder(i), `«${String(i)}»`), math.text),
  };
}

describe('finding math in message text', () => {
  it.each<[string, string, [string, boolean][], string]>([
    ['inline dollars', 'Euler: $e^{i\\pi} + 1 = 0$.', [['e^{i\\pi} + 1 = 0', false]], 'Euler: «0».'],
    ['display dollars on their own lines', 'Sum:\n$$\n\\sum_{k=1}^n k\n$$\nend', [['\n\\sum_{k=1}^n k\n', true]], 'Sum:\n«0»\nend'],
    ['display dollars in a sentence', 'so $$a^2$$ holds', [['a^2', true]], 'so «0» holds'],
    ['inline parentheses', 'area \\(\\pi r^2\\) here', [['\\pi r^2', false]], 'area «0» here'],
    ['display brackets', '\\[\n x_1 * y_1 \n\\]', [['\n x_1 * y_1 \n', true]], '«0»'],
    ['underscores and stars stay TeX', '$a_1 * b_1$ and $c_2 * d_2$', [['a_1 * b_1', false], ['c_2 * d_2', false]], '«0» and «1»'],
    ['an escaped dollar inside inline math', '$\\$5 + x$', [['\\$5 + x', false]], '«0»'],
    ['a closer followed by other text', '$x$, $y$; and ($z$)', [['x', false], ['y', false], ['z', false]], '«0», «1»; and («2»)'],
  ])('%s', (_, text, formulas, markdown) => {
    expect(found(text)).toEqual({ formulas, text: markdown });
  });

  it.each([
    ['prices', 'It costs $5 and $10 with tax.'],
    ['a price range', 'between $5-$10'],
    ['a dollar before a space', 'pay $ 5 and get $ back'],
    ['a closer before a digit', 'from $a to b$5'],
    ['a closer after a space', 'from $x $ to y'],
    ['escaped dollars', 'costs \\$5 or \\$x\\$'],
    ['escaped parentheses', 'call \\\\(f\\\\) twice'],
    ['an escaped backslash before a parenthesis', 'path C:\\\\(x) and C:\\\\[y]'],
    ['inline code', 'run `echo $HOME and $PATH` now'],
    ['inline code with a longer fence', 'see ``a `b` $c$ d`` here'],
    ['fenced code', '```sh\necho $x$ \\(y\\)\n```'],
    ['tilde fences', '~~~\n$$a$$\n~~~'],
    ['an unclosed fence', '```\n$a$'],
    ['a formula across a blank line', '$$a\n\nb$$'],
    ['inline math across a blank line', '$a\n\nb$'],
    ['empty display math', '$$ $$ and \\( \\)'],
    ['no delimiters', 'plain text'],
    ['the placeholder characters themselves', '\uE000$x$\uE001'],
  ])('%s stays text', (_, text) => {
    expect(found(text)).toBeNull();
  });

  it('finds math around code, fences and escapes', () => {
    expect(found('`$a$` then $b$\n\n```\n$c$\n```\n\\$d\\$ and \\(e\\)')).toEqual({
      formulas: [['b', false], ['e', false]],
      text: '`$a$` then «0»\n\n```\n$c$\n```\n\\$d\\$ and «1»',
    });
    // A backtick run without its closer is text, and what follows it is still read.
    expect(found('a ` tick and $x$')?.formulas).toEqual([['x', false]]);
  });

  it('keeps the formula as written for showing it as text', () => {
    expect(findMath('see \\(x^2\\) and $$y$$')?.formulas.map((f) => f.source)).toEqual(['\\(x^2\\)', '$$y$$']);
  });
});
