import { memo, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { Icon } from '../elements';
import { cachedHighlight, requestHighlight, resolveLanguage, useHighlighter, type HighlightedLines } from '../highlighter';

export interface CodeBlockProps {
  code: string;
  language?: string | undefined;
  filename?: string | undefined;
  isStreaming?: boolean | undefined;
  highlight?: boolean | undefined;
}

/** Copies `text`; true when the clipboard took it. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** "Copy" that reads "Copied!" for two seconds after a click. */
export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    void copyText(text).then(() => {
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    });
  };
  return [copied, copy];
}

function Lines({ lines }: { lines: HighlightedLines }) {
  return (
    <>
      {lines.map((line, i) => (
        <span className="ac-code-block__line" key={i}>
          {line.map((token, j) =>
            token.light || token.dark ? (
              <span key={j} style={{ '--shiki-light': token.light, '--shiki-dark': token.dark } as CSSProperties}>
                {token.content}
              </span>
            ) : (
              token.content
            ),
          )}
          {i < lines.length - 1 ? '\n' : null}
        </span>
      ))}
    </>
  );
}

function CodeBlockImpl({ code, language, filename, isStreaming = false, highlight: allowed = true }: CodeBlockProps) {
  const { callbacks } = useChatRenderContext();
  const [copied, copy] = useCopied();
  const shown = language && language !== '' ? language : 'text';
  const wanted = allowed && !isStreaming;
  const loaded = useHighlighter(wanted);
  const resolved = resolveLanguage(shown);
  const active = loaded !== null && wanted && resolved !== 'plaintext';
  // A result already cached shows at once; anything else is highlighted after the block has been drawn.
  const cached = useMemo(() => (active ? cachedHighlight(code, resolved) : undefined), [active, code, resolved]);
  const [late, setLate] = useState<{ key: string; lines: HighlightedLines } | null>(null);
  const key = `${resolved}\u0000${code}`;
  useEffect(() => {
    if (!active || cached || !loaded) return;
    const controller = new AbortController();
    void requestHighlight(loaded.highlighter, code, resolved, controller.signal).then((result) => {
      if (result) setLate({ key, lines: result });
    });
    return () => controller.abort();
  }, [active, cached, loaded, code, resolved, key]);
  const lines = active ? (cached ?? (late?.key === key ? late.lines : null)) : null;
  const { onCodeApply, onFileOpen, onCodeCopy } = callbacks;
  return (
    <div className="ac-code-block" data-testid="code-block" data-language={resolved}>
      <div className="ac-code-block__header">
        <span className="ac-code-block__language">{shown}</span>
        {filename && <span className="ac-code-block__filename">{filename}</span>}
        <span className="ac-code-block__toolbar">
          <button
            type="button"
            className="ac-btn ac-btn--small"
            onClick={() => {
              copy(code);
              onCodeCopy?.(code);
            }}
          >
            <Icon name={copied ? 'check' : 'copy'} size={13} />
            {copied ? 'Copied!' : 'Copy'}
          </button>
          {onCodeApply && (
            <button type="button" className="ac-btn ac-btn--small" onClick={() => onCodeApply(code, resolved, filename)}>
              Apply
            </button>
          )}
          {filename && onFileOpen && (
            <button type="button" className="ac-btn ac-btn--small" onClick={() => onFileOpen(filename)}>
              Open File
            </button>
          )}
        </span>
      </div>
      <pre className="ac-code-block__content">
        {lines ? (
          <code className="ac-code-block__highlighted">
            <Lines lines={lines} />
          </code>
        ) : (
          <code>{code}</code>
        )}
      </pre>
    </div>
  );
}

export const CodeBlock = memo(CodeBlockImpl);
