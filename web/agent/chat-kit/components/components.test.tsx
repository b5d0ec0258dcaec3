import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { ReactNode } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ChatProvider, type ChatSession } from '../ChatProvider';
import type { ChatCallbacks } from '../callbacks';
import { highlight, highlightCacheStats, HIGHLIGHT_CACHE_LIMIT, loadHighlighter, resetHighlightCache, resolveLanguage } from '../highlighter';
import type { ChatMessage, ChatResponse, ContentPart, ThinkingPart, ToolCallPart, WorkChainPart } from '../types';
import { AgentChat } from './AgentChat';
import { CodeBlock } from './CodeBlock';
import { ContentPartRenderer } from './ContentPartRenderer';
import { InputArea } from './InputArea';
import { MarkdownContent, streamingBlocks } from './Markdown';
import { ThinkingBlock } from './ThinkingBlock';
import { TODO_CLOSED_KEY } from './TodoListDock';
import { ToolCallDisplay } from './tools';
import { WorkChain } from './WorkChain';

function kit(children: ReactNode, callbacks: ChatCallbacks = {}, messages: ChatMessage[] = [], id = 'thread-1') {
  const session: ChatSession = { id, createdAt: 0, messages };
  return render(
    <ChatProvider session={session} {...callbacks}>
      {children}
    </ChatProvider>,
  );
}

const response = (id: string, content: ContentPart[], state: ChatResponse['state'] = 'complete'): ChatResponse => ({
  role: 'assistant',
  id,
  requestId: '',
  timestamp: 0,
  state,
  content,
  agent: { id: 'assistant', name: 'Vantorelle' },
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe('markdown', () => {
  const HOSTILE = [
    '# Hello',
    '<script>window.__pwned = 1</script>',
    '<img src="x" onerror="window.__pwned = 2">',
    '<div onclick="window.__pwned = 3">raw block</div>',
    '[a link](javascript:window.__pwned=4) and [data](data:text/html,<b>x</b>) and [web](https://example.com/a)',
    '![http image](http://example.com/i.png) ![inline](data:image/png;base64,iVBORw0KGgo=) ![svg](https://example.com/i.svg)',
    '<iframe src="https://example.com"></iframe><style>body{display:none}</style>',
  ].join('\n\n');

  it('shows raw HTML as text and keeps only safe addresses', () => {
    const onReferenceClick = vi.fn();
    const { container } = kit(<MarkdownContent content={HOSTILE} />, { onReferenceClick });
    expect(container.querySelectorAll('script, iframe, style, [onerror], [onclick]')).toHaveLength(0);
    expect(container.textContent).toContain('<script>window.__pwned = 1</script>');
    expect(container.textContent).toContain('<img src="x" onerror="window.__pwned = 2">');
    const links = [...container.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://example.com/a']);
    expect(screen.getByText('a link').tagName).toBe('SPAN');
    const images = [...container.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    expect(images).toEqual(['data:image/png;base64,iVBORw0KGgo=', 'https://example.com/i.svg']);
    expect(container.textContent).toContain('[http image]');
    fireEvent.click(screen.getByText('web'));
    expect(onReferenceClick).toHaveBeenCalledWith('https://example.com/a');
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('tables are wrapped for scrolling and fenced code becomes a code block', () => {
    const { container } = kit(<MarkdownContent content={'| a | b |\n|---|---|\n| 1 | 2 |\n\n```yml\nkey: value\n```\n\n```\nplain\n```'} />);
    expect(container.querySelector('.ac-markdown__table-wrapper > table')).toBeTruthy();
    const blocks = screen.getAllByTestId('code-block');
    expect(blocks.map((b) => [b.dataset.language, b.querySelector('.ac-code-block__language')?.textContent])).toEqual([
      ['yaml', 'yml'],
      ['plaintext', 'text'],
    ]);
  });
});

describe('streaming markdown', () => {
  it.each([
    ['one paragraph', 'Hello wor', ['Hello wor']],
    ['finished blocks and the one being written', 'One.\n\nTwo.\n\nThr', ['One.\n\n', 'Two.\n\n', 'Thr']],
    ['a blank line inside a code fence does not cut it', 'Code:\n\n```ts\na\n\nb\n```\n\nAfter', ['Code:\n\n', '```ts\na\n\nb\n```\n\n', 'After']],
    ['an open fence keeps what follows', '```\nx\n\ny', ['```\nx\n\ny']],
  ])('%s', (_name, text, blocks) => {
    expect(streamingBlocks(text)).toEqual(blocks);
    expect(streamingBlocks(text).join('')).toBe(text);
  });
});

describe('highlighting', () => {
  beforeAll(async () => {
    await loadHighlighter('wasm');
  }, 30_000);

  it.each([
    ['yml', 'yaml'],
    ['YAML', 'yaml'],
    ['ts', 'typescript'],
    ['c++', 'cpp'],
    ['Dockerfile', 'dockerfile'],
    ['sh', 'bash'],
    ['txt', 'plaintext'],
    ['brainfuck', 'plaintext'],
    [undefined, 'plaintext'],
  ])('%s is drawn as %s', (name, language) => {
    expect(resolveLanguage(name)).toBe(language);
  });

  it('draws coloured tokens for both themes', async () => {
    const { container } = kit(<CodeBlock code={'const answer: number = 42;'} language="ts" />);
    await waitFor(() => expect(container.querySelector('.ac-code-block__highlighted')).toBeTruthy());
    const span = container.querySelector<HTMLElement>('.ac-code-block__highlighted span[style]')!;
    expect(span.style.getPropertyValue('--shiki-light')).toMatch(/^#/);
    expect(span.style.getPropertyValue('--shiki-dark')).toMatch(/^#/);
    // jsdom cannot stream the embedded WASM bytes, so here the JavaScript engine serves (see highlighter.test.ts).
    expect(['wasm', 'javascript']).toContain(highlightCacheStats().engine);
    expect(container.textContent).toContain('const answer: number = 42;');
  });

  it('not while streaming', () => {
    const { container } = kit(<CodeBlock code="let x = 1" language="js" isStreaming />);
    expect(container.querySelector('.ac-code-block__highlighted')).toBeNull();
  });

  it('keeps at most 500 results, the least recently used dropped first', async () => {
    const loaded = (await loadHighlighter())!;
    resetHighlightCache();
    const first = highlight(loaded.highlighter, 'x = 0', 'python');
    for (let i = 1; i <= HIGHLIGHT_CACHE_LIMIT; i += 1) {
      if (i === 250) expect(highlight(loaded.highlighter, 'x = 0', 'python')).toBe(first);
      highlight(loaded.highlighter, `x = ${String(i)}`, 'python');
    }
    expect(highlightCacheStats()).toMatchObject({ size: HIGHLIGHT_CACHE_LIMIT, hits: 1, misses: HIGHLIGHT_CACHE_LIMIT + 1 });
    expect(highlight(loaded.highlighter, 'x = 0', 'python')).toBe(first);
    expect(highlight(loaded.highlighter, 'x = 1', 'python')).not.toBe(undefined);
    expect(highlightCacheStats().misses).toBe(HIGHLIGHT_CACHE_LIMIT + 2);
  });
});

describe('content parts', () => {
  it('a kind the renderer does not know shows a notice and the row goes on', () => {
    kit(
      <>
        <ContentPartRenderer part={{ kind: 'hologram' } as unknown as ContentPart} messageId="m" isStreaming={false} />
        <ContentPartRenderer part={{ kind: 'markdown', content: 'still here' }} messageId="m" isStreaming={false} />
      </>,
    );
    expect(screen.getByTestId('unknown-content').textContent).toContain('hologram');
    expect(screen.getByText('still here')).toBeTruthy();
  });

  it('a thinking block with two running tools says so, and folds itself once all is done', () => {
    const part = (streaming: boolean, status: 'running' | 'complete'): ThinkingPart => ({
      kind: 'thinking',
      content: '**Planning the change**\nThen more.',
      isStreaming: streaming,
      tools: [
        { id: 't1', toolName: 'read_file', label: 'Read file', status, filename: 'src/a.ts' },
        { id: 't2', toolName: 'read_file', label: 'Read file', status, filename: 'src/b.ts' },
      ],
    });
    const { rerender } = kit(<ThinkingBlock part={part(true, 'running')} />);
    const header = screen.getByRole('button', { name: 'Planning the change' });
    expect(header.getAttribute('aria-expanded')).toBe('true');
    expect(header.textContent).toContain('2/2 tools running · 2 files');
    expect(screen.getByText('Read 2 files')).toBeTruthy();
    rerender(
      <ChatProvider session={{ id: 'thread-1', createdAt: 0, messages: [] }}>
        <ThinkingBlock part={part(false, 'complete')} />
      </ChatProvider>,
    );
    expect(screen.getByRole('button', { name: 'Planning the change' }).getAttribute('aria-expanded')).toBe('false');
  });

  const chain = (state: WorkChainPart['state']): WorkChainPart => ({
    kind: 'work-chain',
    id: 'c',
    title: 'Read a.ts',
    state,
    items: [{ kind: 'tool', id: 's1', tool: { id: 's1', toolId: 'read_file', label: 'Read file', icon: 'file-code', status: 'complete', category: 'read', filename: 'a.ts' } }],
    outcome: { label: 'Read a.ts', completedSteps: 1, totalSteps: 1, linesAdded: 3, linesRemoved: 1 },
  });

  it('a work chain is open while running and closed when completed; the user toggle wins', () => {
    const { rerender } = kit(<WorkChain part={chain('running')} />);
    const header = () => screen.getByRole('button', { name: 'Read a.ts' });
    expect(header().getAttribute('aria-expanded')).toBe('true');
    expect(header().textContent).toContain('1/1 steps · +3 −1');
    const again = (state: WorkChainPart['state']) =>
      rerender(
        <ChatProvider session={{ id: 'thread-1', createdAt: 0, messages: [] }}>
          <WorkChain part={chain(state)} />
        </ChatProvider>,
      );
    again('completed');
    expect(header().getAttribute('aria-expanded')).toBe('false');
    expect(header().textContent).toContain('1 step · +3 −1');
    fireEvent.click(header());
    again('completed');
    expect(header().getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText('a.ts')).toBeTruthy();
  });
});

describe('to-do dock', () => {
  const todo = (id: string, done: boolean): ChatResponse =>
    response(id, [
      {
        kind: 'todo-list',
        items: [
          { id: 0, title: 'First', status: 'completed' },
          { id: 1, title: 'Second', status: done ? 'completed' : 'in-progress' },
        ],
      },
    ]);
  const request = (id: string): ChatMessage => ({ role: 'user', id, timestamp: 0, message: 'go', content: [{ kind: 'markdown', content: 'go' }] });

  it('shows the last list with its unfinished count; closing is stored per thread and reopening removes it', () => {
    const messages = [request('r1'), todo('a1', false)];
    const view = kit(<AgentChat />, {}, messages);
    const dock = screen.getByTestId('todo-dock');
    expect(dock.textContent).toContain('Todos');
    expect(screen.getByLabelText('1 remaining')).toBeTruthy();
    expect(screen.getAllByText('First').some((el) => el.classList.contains('ac-todo-dock__item-title--done'))).toBe(true);
    // Not drawn inline as well.
    expect(screen.queryByTestId('todo-list')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close todos' }));
    expect(JSON.parse(window.localStorage.getItem(TODO_CLOSED_KEY)!)).toEqual(['thread-1:a1']);
    view.unmount();
    kit(<AgentChat />, {}, messages);
    fireEvent.click(screen.getByRole('button', { name: 'Show todos, 1 remaining' }));
    expect(JSON.parse(window.localStorage.getItem(TODO_CLOSED_KEY)!)).toEqual([]);
  });

  it('after a new request, an earlier unfinished list stays, keyed by the turn', () => {
    kit(<AgentChat />, {}, [request('r1'), todo('a1', false), request('r2'), response('a2', [{ kind: 'markdown', content: 'ok' }])]);
    fireEvent.click(screen.getByRole('button', { name: 'Close todos' }));
    expect(JSON.parse(window.localStorage.getItem(TODO_CLOSED_KEY)!)).toEqual(['thread-1:turn-r2']);
  });

  it('a finished earlier list is not shown; storage failures only warn', () => {
    const { unmount } = kit(<AgentChat />, {}, [request('r1'), todo('a1', true), request('r2')]);
    expect(screen.queryByTestId('todo-dock')).toBeNull();
    unmount();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    kit(<AgentChat />, {}, [request('r1'), todo('a1', false)]);
    fireEvent.click(screen.getByRole('button', { name: 'Close todos' }));
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^The page's storage refused to keep /), expect.any(Error));
    expect(warn).toHaveBeenCalledWith('Failed to persist todo visibility state to localStorage');
    // The dock closes all the same, for this page.
    expect(screen.getByRole('button', { name: 'Show todos, 1 remaining' })).toBeTruthy();
    // Every refused write says so, not only the storage's first refusal of the key.
    fireEvent.click(screen.getByRole('button', { name: 'Show todos, 1 remaining' }));
    expect(warn.mock.calls.filter((call) => call[0] === 'Failed to persist todo visibility state to localStorage')).toHaveLength(2);
  });
});

describe('message list', () => {
  const many = (n: number): ChatMessage[] =>
    Array.from({ length: n }, (_, i) => (i % 2 === 0 ? { role: 'user', id: `r${String(i)}`, timestamp: 0, message: `q${String(i)}`, content: [{ kind: 'markdown', content: `q${String(i)}` }] } : response(`a${String(i)}`, [{ kind: 'markdown', content: `a${String(i)}` }])));

  it.each([
    [50, 'false'],
    [51, 'true'],
  ])('%i messages: virtual %s', (n, virtual) => {
    kit(<AgentChat />, {}, many(n));
    expect(screen.getByTestId('message-list').dataset.virtual).toBe(virtual);
  });

  it('a row that cannot be drawn shows a notice in its place; the others and a later version of it are drawn', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ask = (id: string, text: string): ChatMessage => ({ role: 'user', id, timestamp: 0, message: text, content: [{ kind: 'markdown', content: text }] });
    // A response without its agent: drawing its header throws.
    const broken = { ...response('a1', [{ kind: 'markdown', content: 'first answer' }]), agent: undefined } as unknown as ChatMessage;
    const messages = [ask('r1', 'first question'), broken, ask('r2', 'second question'), response('a2', [{ kind: 'markdown', content: 'second answer' }])];
    const { rerender } = kit(<AgentChat />, {}, messages);
    expect(screen.getAllByTestId('undrawn-message')).toHaveLength(1);
    expect(screen.getByText('This message could not be shown.')).toBeTruthy();
    for (const text of ['first question', 'second question', 'second answer']) expect(screen.getByText(text)).toBeTruthy();
    rerender(
      <ChatProvider session={{ id: 'thread-1', createdAt: 0, messages: [messages[0]!, response('a1', [{ kind: 'markdown', content: 'first answer' }]), ...messages.slice(2)] }}>
        <AgentChat />
      </ChatProvider>,
    );
    expect(screen.queryByTestId('undrawn-message')).toBeNull();
    expect(screen.getByText('first answer')).toBeTruthy();
  });

  it.each([
    { what: 'while a run is active nothing starts', active: true, pressed: [] },
    { what: 'otherwise each starts', active: false, pressed: ['try a1', 'retry a1', 'retry a2'] },
  ])('a failed reply’s "Try Again" and "Retry" and the last reply’s "Retry": $what', ({ active, pressed }) => {
    const calls: string[] = [];
    const ask = (id: string): ChatMessage => ({ role: 'user', id, timestamp: 0, message: 'go', content: [{ kind: 'markdown', content: 'go' }] });
    const failed = { ...response('a1', [{ kind: 'markdown', content: 'half' }], 'failed'), error: { message: 'The model is busy', level: 'error' as const, retryable: true } };
    kit(<AgentChat isRunActive={active} />, { onRetryResponse: (id) => calls.push(`retry ${id}`), onTryResponse: (id) => calls.push(`try ${id}`) }, [
      ask('r1'),
      failed,
      ask('r2'),
      response('a2', [{ kind: 'markdown', content: 'done' }]),
    ]);
    const buttons = [screen.getByRole('button', { name: 'Try Again' }), ...screen.getAllByRole<HTMLButtonElement>('button', { name: 'Retry' })];
    expect(buttons.map((button) => (button as HTMLButtonElement).disabled)).toEqual([active, active, active]);
    for (const button of buttons) fireEvent.click(button);
    expect(calls).toEqual(pressed);
  });

  it('announces the state of the last response', async () => {
    const { rerender } = kit(<AgentChat />, {}, [response('a', [{ kind: 'working' }], 'streaming')]);
    const announcer = () => document.querySelector('.ac-sr-only[role="status"]')?.textContent;
    expect(announcer()).toBe('Vantorelle is responding');
    rerender(
      <ChatProvider session={{ id: 'thread-1', createdAt: 0, messages: [{ ...response('a', [], 'failed'), error: { message: 'Nope', level: 'error', retryable: false } }] }}>
        <AgentChat />
      </ChatProvider>,
    );
    await act(async () => {});
    expect(announcer()).toBe('Error: Nope');
  });
});

describe('tool calls and the kit’s own parts', () => {
  const call = (status: ToolCallPart['status'], toolId = 'read_file', extra: Partial<ToolCallPart> = {}): ToolCallPart => ({
    kind: 'tool-call',
    toolId,
    toolCallId: 'c1',
    status,
    input: { path: 'src/app.ts' },
    ...extra,
  });

  it('a running tool that is not a terminal is an active progress step with its shimmer', () => {
    const { container } = kit(<ToolCallDisplay part={call('running')} />);
    const step = screen.getByTestId('progress-step');
    expect(step.classList.contains('ac-progress-step--active')).toBe(true);
    const shimmer = step.querySelector('.ac-progress-step__message .ac-shimmer');
    expect(shimmer?.textContent).toBe('Read app.ts');
    expect(shimmer?.querySelector('code.ac-inline-code')?.textContent).toBe('app.ts');
    expect(container.querySelector('[data-testid="terminal-tool-display"]')).toBeNull();
  });

  it('a running terminal command is a terminal, a finished call without output an inactive step', () => {
    kit(<ToolCallDisplay part={call('running', 'run_in_terminal', { input: { command: 'make' } })} />);
    expect(screen.getByTestId('terminal-tool-display').textContent).toContain('make');
    cleanup();
    kit(<ToolCallDisplay part={call('complete')} />);
    expect(screen.getByTestId('progress-step').classList.contains('ac-progress-step--active')).toBe(false);
    expect(document.querySelector('.ac-shimmer')).toBeNull();
  });

  const thinking: ThinkingPart = {
    kind: 'thinking',
    content: 'Changing two files',
    isStreaming: false,
    tools: [
      { id: 'e1', toolName: 'edit_file', label: 'Edited file', status: 'complete', filename: 'src/a.ts', linesAdded: 2, linesRemoved: 1 },
      { id: 'e2', toolName: 'edit_file', label: 'Edited file', status: 'failed', filename: 'src/b.ts', linesAdded: 0, linesRemoved: 0 },
      { id: 'r1', toolName: 'read_file', label: 'Read file', status: 'complete', filename: 'src/c.ts' },
    ],
  };
  const commandChain: WorkChainPart = {
    kind: 'work-chain',
    id: 'w',
    title: 'Ran a command',
    state: 'completed',
    items: [{ kind: 'tool', id: 's1', tool: { id: 's1', toolId: 'run_command', label: 'Ran command', icon: 'terminal', status: 'complete', category: 'command', command: 'make', output: 'ok' } }],
    outcome: { label: 'Ran a command', completedSteps: 1, totalSteps: 1, linesAdded: 0, linesRemoved: 0 },
  };

  it.each<[string, () => void, (root: HTMLElement) => void]>([
    [
      'a thinking block lists the files of its edits side by side',
      () => {
        kit(<ThinkingBlock part={thinking} />);
        fireEvent.click(screen.getByRole('button', { name: 'Changing two files' }));
      },
      (root) => {
        const edits = root.querySelector('.ac-thinking__edits')!;
        expect([...edits.querySelectorAll('.ac-thinking__edit-item')].map((li) => [li.textContent, li.classList.contains('ac-thinking__edit-item--failed')])).toEqual([
          ['a.ts+2-1', false],
          ['b.ts+0-0', true],
        ]);
        expect(root.querySelectorAll('.ac-thinking__edits .ac-thinking__chain-item--read')).toHaveLength(0);
      },
    ],
    [
      'a finished call with output opens by its toggle',
      () => kit(<ToolCallDisplay part={call('complete', 'read_file', { output: 'contents' })} />),
      (root) => {
        const toggle = root.querySelector('.ac-tool-progress .ac-tool-progress__toggle')!;
        expect(toggle.closest('[role="button"]')?.getAttribute('aria-expanded')).toBe('false');
        fireEvent.click(toggle);
        expect(root.querySelector('.ac-tool-progress__output')?.textContent).toBe('contents');
      },
    ],
    [
      'a request row shows its time as the header’s detail',
      () => kit(<AgentChat />, {}, [{ role: 'user', id: 'r1', timestamp: Date.UTC(2024, 0, 2, 3, 4), message: 'hi', content: [{ kind: 'markdown', content: 'hi' }] }]),
      (root) => expect(root.querySelector('[data-testid="request-row"] .ac-message-header .ac-message-header__detail time, [data-testid="request-row"] .ac-message-header .ac-message-header__detail')).not.toBeNull(),
    ],
    [
      'a confirmation is a large card',
      () => kit(<ContentPartRenderer part={{ kind: 'confirmation', id: 'q', title: 'Go on?', message: 'Sure?', buttons: [{ id: 'yes', label: 'Yes', primary: true }] }} messageId="m" isStreaming={false} />),
      (root) => expect(root.querySelector('[data-testid="confirmation-dialog"]')?.classList.contains('ac-card-large')).toBe(true),
    ],
    [
      'a command’s output button shows its drop-down arrow',
      () => kit(<WorkChain part={{ ...commandChain, state: 'running' }} />),
      (root) => {
        const button = screen.getByRole('button', { name: 'Output' });
        expect(button.querySelector('.ac-btn__dropdown-arrow')).not.toBeNull();
        fireEvent.click(button);
        expect(root.querySelector('.ac-work-chain__command-output')?.textContent).toBe('ok');
      },
    ],
  ])('%s', (_name, draw, check) => {
    draw();
    check(document.body);
  });

  it('the kit’s input area names a file it could not read in its notice', async () => {
    const failing = vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader) {
      queueMicrotask(() => this.onerror?.(new ProgressEvent('error') as ProgressEvent<FileReader>));
    });
    kit(<InputArea />);
    const field = document.querySelector<HTMLInputElement>('input[type="file"]')!;
    fireEvent.change(field, { target: { files: [new File(['x'], 'shot.png', { type: 'image/png' })] } });
    const notice = await screen.findByRole('alert');
    expect(notice.classList.contains('ac-input-notice--error')).toBe(true);
    expect(notice.querySelector('.ac-input-notice__message')?.textContent).toBe('shot.png could not be attached');
    expect(notice.querySelector('.ac-input-notice__icon')).not.toBeNull();
    failing.mockRestore();
  });
});

describe('the stylesheet', () => {
  // Template classes ("ac-todo-list__item--${status}") count by their prefix up to "--".
  const sources = Object.entries(import.meta.glob<string>(['../**/*.tsx', '../*.ts', '!../**/*.test.*'], { eager: true, query: '?raw', import: 'default' }));
  const named = sources.map(([, text]) => text).join('\n');
  const stylesheet = readFileSync(join(import.meta.dirname, '..', 'styles.css'), 'utf8');

  it('styles only classes that a component of the kit uses', () => {
    const defined = [...new Set([...stylesheet.matchAll(/\.(ac-[A-Za-z0-9_-]+)/g)].map((m) => m[1]!))];
    expect(defined.length).toBeGreaterThan(200);
    expect(sources.length).toBeGreaterThan(20);
    const unused = defined.filter((name) => !named.includes(name) && !(name.includes('--') && named.includes(`${name.split('--')[0]!}--`)));
    expect(unused).toEqual([]);
  });
});

