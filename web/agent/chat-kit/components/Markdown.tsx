// Agent and service text as markdown (GitHub flavour). Raw HTML in the text
// is shown as the text it is, never parsed into elements; links and images
// keep only the addresses the page may use. TeX in the text is typeset with
// KaTeX (when enableMath), loaded the first time a message holds math.

import { memo, useMemo, type ComponentProps, type MouseEvent, type ReactNode } from 'react';
import Markdown, { type Components, type ExtraProps, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { useChatRenderContext } from '../ChatProvider';
import { cx } from '../elements';
import { findMath } from '../math/delimiters';
import { useMathRenderer } from '../math/loader';
import { remarkMath } from '../math/remarkMath';
import { useRevealedText } from '../reveal';
import { safeImageUrl, safeLinkUrl } from '../urls';
import { CodeBlock } from './CodeBlock';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

/** A remark plugin: every raw HTML node becomes a plain text node. */
function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

type Plugins = NonNullable<Options['remarkPlugins']>;
const REMARK_PLUGINS: Plugins = [remarkGfm, htmlAsText];
const NO_PLUGINS: Plugins = [];

function urlTransform(url: string, key: string): string {
  if (key === 'src') return safeImageUrl(url) ?? '';
  if (key === 'href') return safeLinkUrl(url) ?? '';
  return '';
}

interface HastText {
  type: 'text';
  value: string;
}

interface HastElement {
  type: 'element';
  tagName: string;
  properties?: { className?: unknown };
  children?: (HastElement | HastText)[];
}

function textOf(node: HastElement | HastText | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value;
  return (node.children ?? []).map(textOf).join('');
}

function fenceLanguage(code: HastElement | undefined): string | undefined {
  const classes = code?.properties?.className;
  const list = Array.isArray(classes) ? classes : typeof classes === 'string' ? classes.split(' ') : [];
  for (const name of list) {
    if (typeof name === 'string' && name.startsWith('language-')) return name.slice('language-'.length);
  }
  return undefined;
}

type LinkProps = ComponentProps<'a'> & ExtraProps;

function openLink(href: string, onReferenceClick: ((uri: string) => void) | undefined) {
  return (event: MouseEvent) => {
    event.preventDefault();
    if (onReferenceClick) onReferenceClick(href);
    else window.open(href, '_blank', 'noopener,noreferrer');
  };
}

function useComponents(streaming: boolean): Components {
  const { callbacks, config } = useChatRenderContext();
  const onReferenceClick = callbacks.onReferenceClick;
  const highlightCode = config.enableSyntaxHighlighting;
  return useMemo(() => makeComponents(streaming, onReferenceClick, highlightCode), [streaming, onReferenceClick, highlightCode]);
}

function makeComponents(streaming: boolean, onReferenceClick: ((uri: string) => void) | undefined, highlightCode: boolean): Components {
  return {
    a: ({ href, children }: LinkProps) => {
      if (!href) return <span className="ac-markdown__link--blocked">{children}</span>;
      return (
        <a href={href} target="_blank" rel="noopener noreferrer" onClick={openLink(href, onReferenceClick)}>
          {children}
        </a>
      );
    },
    img: ({ src, alt }: ComponentProps<'img'> & ExtraProps) => {
      if (typeof src !== 'string' || src === '') {
        return <span className="ac-media__unavailable">{alt ? `[${alt}]` : '[image]'}</span>;
      }
      return <img className="ac-markdown__image" src={src} alt={alt ?? ''} loading="lazy" decoding="async" />;
    },
    table: ({ children }: { children?: ReactNode }) => (
      <div className="ac-markdown__table-wrapper">
        <table>{children}</table>
      </div>
    ),
    pre: ({ node }: ExtraProps) => {
      const code = (node?.children as (HastElement | HastText)[] | undefined)?.find(
        (child): child is HastElement => child.type === 'element' && child.tagName === 'code',
      );
      const text = textOf(code).replace(/\n$/, '');
      return (
        <CodeBlock
          code={text}
          language={fenceLanguage(code) ?? 'text'}
          isStreaming={streaming}
          highlight={highlightCode}
        />
      );
    },
    code: ({ children }: { children?: ReactNode }) => <code className="ac-inline-code">{children}</code>,
  };
}

export interface MarkdownContentProps {
  content: string;
  isStreaming?: boolean | undefined;
  className?: string | undefined;
  /** Names a response's text within its message list: while it streams, it is revealed word by word (enableStreamingAnimation). */
  revealKey?: string | undefined;
}

/**
 * Text that is still arriving, cut into its finished blocks and the one being
 * written: blocks end at a blank line outside a code fence. Only the last
 * block is parsed again as tokens arrive.
 */
export function streamingBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  const lines = text.split('\n');
  let offset = 0;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i] as string;
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker[0] === '`' ? '`' : '~';
      else if (marker[0] === fence) fence = null;
    }
    offset += line.length + 1;
    if (fence === null && line.trim() === '' && i + 1 < lines.length && offset - start > 1) {
      const block = text.slice(start, offset);
      if (block.trim() !== '') blocks.push(block);
      start = offset;
    }
  }
  const rest = text.slice(start);
  if (rest.trim() !== '' || blocks.length === 0) blocks.push(rest);
  return blocks;
}

const Block = memo(function Block({ text, components, math }: { text: string; components: Components; math: boolean }) {
  const found = useMemo(() => (math ? findMath(text) : null), [text, math]);
  const renderer = useMathRenderer(found !== null);
  const remarkPlugins = useMemo<Plugins>(() => (found ? [...REMARK_PLUGINS, [remarkMath, found.formulas]] : REMARK_PLUGINS), [found]);
  const rehypePlugins = useMemo<Plugins>(() => (found && renderer ? [[renderer.rehypeMath, found.formulas]] : NO_PLUGINS), [found, renderer]);
  return (
    <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} urlTransform={urlTransform} components={components}>
      {found ? found.text : text}
    </Markdown>
  );
});

function MarkdownContentImpl({ content, isStreaming = false, className, revealKey }: MarkdownContentProps) {
  const { config } = useChatRenderContext();
  const components = useComponents(isStreaming);
  const shown = useRevealedText(content, revealKey, isStreaming && config.enableStreamingAnimation, config.streamingWordsPerSecond);
  const blocks = useMemo(() => (isStreaming ? streamingBlocks(shown) : [shown]), [shown, isStreaming]);
  return (
    <div className={cx('ac-markdown', isStreaming && 'ac-markdown--streaming', className)} data-testid="markdown-content">
      {blocks.map((block, i) => (
        <Block key={i} text={block} components={components} math={config.enableMath} />
      ))}
    </div>
  );
}

export const MarkdownContent = memo(MarkdownContentImpl);
