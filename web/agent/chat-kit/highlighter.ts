// Code highlighting with shiki: loaded once on first use (its own chunks),
// with the themes light-plus and dark-plus. The regular-expression engine is
// shiki's WASM build of Oniguruma, whose bytes travel inside an embedded
// script chunk (nothing is fetched: the page's connect-src does not name its
// own origin) and are compiled under the policy's 'wasm-unsafe-eval'; where
// WebAssembly cannot be compiled, the JavaScript engine takes its place.

import { useEffect, useState } from 'react';
import type { HighlighterCore, LanguageInput, RegexEngine } from 'shiki/core';

export const HIGHLIGHT_LANGUAGES = [
  'javascript', 'typescript', 'jsx', 'tsx', 'python', 'java', 'csharp', 'c', 'cpp', 'go', 'rust', 'ruby', 'php',
  'swift', 'kotlin', 'html', 'css', 'scss', 'json', 'yaml', 'toml', 'xml', 'markdown', 'bash', 'shell', 'powershell',
  'sql', 'graphql', 'dockerfile', 'diff',
] as const;

const ALIASES: Record<string, string> = {
  js: 'javascript',
  ts: 'typescript',
  py: 'python',
  rb: 'ruby',
  cs: 'csharp',
  'c++': 'cpp',
  'c#': 'csharp',
  sh: 'bash',
  zsh: 'bash',
  yml: 'yaml',
  md: 'markdown',
  jsonc: 'json',
  Dockerfile: 'dockerfile',
  makefile: 'make',
  text: 'plaintext',
  txt: 'plaintext',
  plain: 'plaintext',
};

const LOADED: ReadonlySet<string> = new Set(HIGHLIGHT_LANGUAGES);

/** The language a fence's name is drawn in: a loaded language, else "plaintext". */
export function resolveLanguage(name: string | undefined): string {
  if (!name) return 'plaintext';
  const language = ALIASES[name] ?? ALIASES[name.toLowerCase()] ?? name.toLowerCase();
  return LOADED.has(language) ? language : 'plaintext';
}

function grammars(): LanguageInput[] {
  return [
    import('shiki/langs/javascript.mjs'),
    import('shiki/langs/typescript.mjs'),
    import('shiki/langs/jsx.mjs'),
    import('shiki/langs/tsx.mjs'),
    import('shiki/langs/python.mjs'),
    import('shiki/langs/java.mjs'),
    import('shiki/langs/csharp.mjs'),
    import('shiki/langs/c.mjs'),
    import('shiki/langs/cpp.mjs'),
    import('shiki/langs/go.mjs'),
    import('shiki/langs/rust.mjs'),
    import('shiki/langs/ruby.mjs'),
    import('shiki/langs/php.mjs'),
    import('shiki/langs/swift.mjs'),
    import('shiki/langs/kotlin.mjs'),
    import('shiki/langs/html.mjs'),
    import('shiki/langs/css.mjs'),
    import('shiki/langs/scss.mjs'),
    import('shiki/langs/json.mjs'),
    import('shiki/langs/yaml.mjs'),
    import('shiki/langs/toml.mjs'),
    import('shiki/langs/xml.mjs'),
    import('shiki/langs/markdown.mjs'),
    import('shiki/langs/shellscript.mjs'),
    import('shiki/langs/powershell.mjs'),
    import('shiki/langs/sql.mjs'),
    import('shiki/langs/graphql.mjs'),
    import('shiki/langs/dockerfile.mjs'),
    import('shiki/langs/diff.mjs'),
  ];
}

export type EngineKind = 'wasm' | 'javascript';

export interface LoadedHighlighter {
  highlighter: HighlighterCore;
  engine: EngineKind;
}

async function regexEngine(prefer: EngineKind): Promise<{ engine: RegexEngine; kind: EngineKind }> {
  if (prefer === 'wasm' && typeof WebAssembly === 'object') {
    try {
      const [{ createOnigurumaEngine }, wasm] = await Promise.all([import('shiki/engine/oniguruma'), import('shiki/wasm')]);
      return { engine: await createOnigurumaEngine(wasm), kind: 'wasm' };
    } catch {
      // WebAssembly refused (a policy without 'wasm-unsafe-eval') or unavailable: use the JavaScript engine.
    }
  }
  const { createJavaScriptRegexEngine } = await import('shiki/engine/javascript');
  return { engine: createJavaScriptRegexEngine({ forgiving: true }), kind: 'javascript' };
}

async function load(prefer: EngineKind): Promise<LoadedHighlighter> {
  const [{ createHighlighterCore }, { engine, kind }] = await Promise.all([import('shiki/core'), regexEngine(prefer)]);
  const highlighter = await createHighlighterCore({
    themes: [import('shiki/themes/light-plus.mjs'), import('shiki/themes/dark-plus.mjs')],
    langs: grammars(),
    engine,
  });
  return { highlighter, engine: kind };
}

let loading: Promise<LoadedHighlighter | null> | null = null;
let loaded: LoadedHighlighter | null = null;
let failed = false;

/** Loads the highlighter once; null (and highlighting off) when loading failed. */
export function loadHighlighter(prefer: EngineKind = 'wasm'): Promise<LoadedHighlighter | null> {
  loading ??= load(prefer).then(
    (value) => {
      loaded = value;
      return value;
    },
    (error: unknown) => {
      failed = true;
      console.error('[useHighlighter] failed to load the syntax highlighter:', error);
      return null;
    },
  );
  return loading;
}

/** The highlighter once loaded (loading it on first use); null before and when highlighting is off. */
export function useHighlighter(enabled: boolean): LoadedHighlighter | null {
  const [value, setValue] = useState<LoadedHighlighter | null>(loaded);
  useEffect(() => {
    if (!enabled || value || failed) return;
    let live = true;
    // The grammars load after the transcript has been painted, never in its way.
    const start = () => {
      void loadHighlighter().then((h) => {
        if (live) setValue(h);
      });
    };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = typeof requestAnimationFrame === 'function' && !loading ? requestAnimationFrame(() => (timer = setTimeout(start, 0))) : undefined;
    if (frame === undefined) start();
    return () => {
      live = false;
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [enabled, value]);
  return enabled ? value : null;
}

// ---------------------------------------------------------------------------
// Results, cached by language and code

export interface HighlightToken {
  content: string;
  light?: string | undefined;
  dark?: string | undefined;
}

export type HighlightedLines = HighlightToken[][];

export const HIGHLIGHT_CACHE_LIMIT = 500;

const cache = new Map<string, HighlightedLines>();
const stats = { hits: 0, misses: 0 };

function tokenize(highlighter: HighlighterCore, code: string, language: string): HighlightedLines {
  if (language === 'plaintext') return code.split('\n').map((line) => [{ content: line }]);
  const result = highlighter.codeToTokens(code, {
    lang: language,
    themes: { light: 'light-plus', dark: 'dark-plus' },
    defaultColor: false,
  });
  return result.tokens.map((line) =>
    line.map((token) => ({
      content: token.content,
      light: token.htmlStyle?.['--shiki-light'],
      dark: token.htmlStyle?.['--shiki-dark'],
    })),
  );
}

/** The lines of `code` as coloured tokens; the last 500 results are kept, the least recently used dropped first. */
export function highlight(highlighter: HighlighterCore, code: string, language: string): HighlightedLines {
  const key = `${language}\u0000${code}`;
  const hit = cache.get(key);
  if (hit) {
    stats.hits += 1;
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  stats.misses += 1;
  let lines: HighlightedLines;
  try {
    lines = tokenize(highlighter, code, language);
  } catch {
    lines = code.split('\n').map((line) => [{ content: line }]);
  }
  cache.set(key, lines);
  while (cache.size > HIGHLIGHT_CACHE_LIMIT) {
    const oldest = cache.keys().next().value;
    if (oldest === undefined) break;
    cache.delete(oldest);
  }
  return lines;
}

/** The cached result for `code` in `language`, if there is one (counted as a hit); else undefined. */
export function cachedHighlight(code: string, language: string): HighlightedLines | undefined {
  const key = `${language}\u0000${code}`;
  const hit = cache.get(key);
  if (!hit) return undefined;
  stats.hits += 1;
  cache.delete(key);
  cache.set(key, hit);
  return hit;
}

// Highlighting a block for the first time can take tens of milliseconds (a
// grammar's first use compiles its expressions), so blocks are highlighted
// one after another outside rendering, a few milliseconds at a time, and
// shown when done; the plain text shows meanwhile.
const queue: { run: () => void }[] = [];
let draining = false;
const SLICE_MS = 8;

/** Runs `fn` once the next frame has been drawn. */
function afterNextFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(fn, 0));
  else setTimeout(fn, 0);
}

function drain() {
  const until = performance.now() + SLICE_MS;
  while (queue.length > 0 && performance.now() < until) queue.shift()?.run();
  if (queue.length > 0) afterNextFrame(drain);
  else draining = false;
}

/** Highlights `code` soon, outside rendering; resolves with the lines, or null when cancelled. */
export function requestHighlight(highlighter: HighlighterCore, code: string, language: string, signal?: AbortSignal): Promise<HighlightedLines | null> {
  return new Promise((resolve) => {
    queue.push({ run: () => resolve(signal?.aborted ? null : highlight(highlighter, code, language)) });
    if (!draining) {
      draining = true;
      afterNextFrame(drain);
    }
  });
}

/** Cache figures, for the benchmark and tests. */
export function highlightCacheStats(): { hits: number; misses: number; size: number; engine: EngineKind | null } {
  return { ...stats, size: cache.size, engine: loaded?.engine ?? null };
}

export function resetHighlightCache(): void {
  cache.clear();
  stats.hits = 0;
  stats.misses = 0;
}
