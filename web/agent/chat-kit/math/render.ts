// The math renderer, loaded only when a message holds math: KaTeX with its
// styles and fonts (files of the page, nothing from the network). It turns
// the formulas that remarkMath marked into KaTeX's markup, as elements of the
// Markdown tree, so links inside formulas pass the same checks and handlers as
// every other link. Formulas are untrusted: no HTML extensions, \href and \url
// only to http(s), bounded sizes and macro expansion; a formula KaTeX cannot
// read stays its source text.
import { fromHtmlIsomorphic } from 'hast-util-from-html-isomorphic';
import katex, { type KatexOptions } from 'katex';
import 'katex/dist/katex.min.css';
import type { Formula } from './delimiters';
import { MATH_CLASS, MATH_INDEX } from './remarkMath';

interface HastNode {
  type: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
  value?: string;
}

/** Links in formulas: http(s) only; every other command that needs trust is refused. */
export function trusted(context: { command: string; protocol?: string | null }): boolean {
  return (context.command === '\\href' || context.command === '\\url') && (context.protocol === 'http' || context.protocol === 'https');
}

const OPTIONS: KatexOptions = {
  throwOnError: true,
  strict: 'ignore',
  trust: trusted,
  // Sizes in em (\rule, \kern, \raisebox…) and macro expansions are bounded, so a formula cannot cover the view or hang it.
  maxSize: 20,
  maxExpand: 1000,
  output: 'htmlAndMathml',
  // A refused command shows in the theme's error colour.
  errorColor: 'var(--ac-error)',
};

const CACHE_LIMIT = 500;
const cache = new Map<string, { html: string } | { error: string }>();

/** KaTeX's markup for a formula, or why it cannot be read; kept for the 500 latest formulas. */
export function renderFormula(tex: string, display: boolean): { html: string } | { error: string } {
  const key = `${display ? 'D' : 'I'}${tex}`;
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  let result: { html: string } | { error: string };
  try {
    result = { html: katex.renderToString(tex, { ...OPTIONS, displayMode: display }) };
  } catch (error) {
    result = { error: error instanceof Error ? error.message : String(error) };
  }
  cache.set(key, result);
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
  return result;
}

function isMath(node: HastNode): boolean {
  const classes = node.properties?.className;
  return node.type === 'element' && Array.isArray(classes) && classes.includes(MATH_CLASS);
}

/** A rehype plugin: each marked formula gets KaTeX's elements in place of its source text. */
export function rehypeMath(formulas: readonly Formula[]) {
  const walk = (node: HastNode) => {
    for (const child of node.children ?? []) {
      if (!isMath(child)) {
        walk(child);
        continue;
      }
      const formula = formulas[Number(child.properties?.[MATH_INDEX])];
      if (!formula) continue;
      const rendered = renderFormula(formula.tex, formula.display);
      if ('error' in rendered) {
        child.properties = { ...child.properties, className: [...(child.properties?.className as string[]), `${MATH_CLASS}--error`], title: rendered.error };
        continue;
      }
      child.children = fromHtmlIsomorphic(rendered.html, { fragment: true }).children as HastNode[];
    }
  };
  return (tree: HastNode) => walk(tree);
}
