// Puts the formulas that findMath took out of a message back into the parsed
// Markdown: a placeholder in text becomes a math element (a block of its own
// when it stands alone in a paragraph), holding the formula as written until
// the math renderer turns it into KaTeX. Placeholders anywhere else (code,
// link addresses and titles, image descriptions) get their source back.
import { PLACEHOLDER, type Formula } from './delimiters';

interface MdNode {
  type: string;
  value?: string;
  url?: string;
  title?: string | null;
  alt?: string | null;
  children?: MdNode[];
  data?: { hName: string; hProperties: Record<string, unknown>; hChildren: { type: 'text'; value: string }[] };
}

/** The class and data attribute that mark a formula in the rendered tree. */
export const MATH_CLASS = 'ac-math';
export const MATH_INDEX = 'dataMath';

function mathNode(formulas: readonly Formula[], index: number, block: boolean): MdNode {
  const formula = formulas[index] as Formula;
  return {
    type: 'acMath',
    data: {
      hName: block ? 'div' : 'span',
      hProperties: { className: [MATH_CLASS, formula.display ? `${MATH_CLASS}--display` : `${MATH_CLASS}--inline`], [MATH_INDEX]: String(index) },
      hChildren: [{ type: 'text', value: formula.source }],
    },
  };
}

function restore(text: string, formulas: readonly Formula[]): string {
  return text.replace(PLACEHOLDER, (whole, index: string) => formulas[Number(index)]?.source ?? whole);
}

/** Text with placeholders as text and math nodes. */
function split(value: string, formulas: readonly Formula[]): MdNode[] {
  const out: MdNode[] = [];
  let last = 0;
  for (const match of value.matchAll(PLACEHOLDER)) {
    const index = Number(match[1]);
    if (!formulas[index]) continue;
    if (match.index > last) out.push({ type: 'text', value: value.slice(last, match.index) });
    out.push(mathNode(formulas, index, false));
    last = match.index + match[0].length;
  }
  if (last < value.length) out.push({ type: 'text', value: value.slice(last) });
  return out;
}

/** A paragraph holding nothing but one display formula. */
function loneDisplay(node: MdNode, formulas: readonly Formula[]): number | null {
  const only = node.children?.length === 1 ? node.children[0] : undefined;
  if (node.type !== 'paragraph' || only?.type !== 'text') return null;
  const match = /^\s*\uE000(\d+)\uE001\s*$/.exec(only.value ?? '');
  const index = match ? Number(match[1]) : -1;
  return formulas[index]?.display ? index : null;
}

export function remarkMath(formulas: readonly Formula[]) {
  const walk = (node: MdNode) => {
    if (node.url !== undefined) node.url = restore(node.url, formulas);
    if (typeof node.title === 'string') node.title = restore(node.title, formulas);
    if (typeof node.alt === 'string') node.alt = restore(node.alt, formulas);
    if (node.type !== 'text' && typeof node.value === 'string') node.value = restore(node.value, formulas);
    const children = node.children;
    if (!children) return;
    const next: MdNode[] = [];
    for (const child of children) {
      const display = loneDisplay(child, formulas);
      if (display !== null) next.push(mathNode(formulas, display, true));
      else if (child.type === 'text' && child.value?.includes('\uE000')) next.push(...split(child.value, formulas));
      else {
        walk(child);
        next.push(child);
      }
    }
    node.children = next;
  };
  return (tree: MdNode) => walk(tree);
}
