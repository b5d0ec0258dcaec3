import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setPlatform, type Platform } from '../../shell';
import type { UIMessage } from '../../client/messages';
import type { ChatMessage, ChatResponse } from '../chat-kit/types';
import { ChatView } from './ChatView';
import type { TranscriptSession } from './session';
import { TaskTranscript } from './TaskTranscript';
import { retryResponse, RETRY_RUN_MISSING, tryAgainRun, TRY_RUN_MISSING } from './model/retry';
import { createTranscriptModel } from './model/toChatMessages';

afterEach(() => {
  cleanup();
  setPlatform(null);
  vi.useRealTimers();
});

const answer = (content: string, extra: Partial<ChatResponse> = {}): ChatResponse => ({
  role: 'assistant',
  id: 'a1',
  requestId: 'r1',
  timestamp: 0,
  state: 'complete',
  content: [{ kind: 'markdown', content }],
  agent: { id: 'assistant', name: 'Vantorelle' },
  ...extra,
});

describe('ChatView', () => {
  it('a new chat welcomes with three suggestions that go to the composer', () => {
    const onSuggestionSelect = vi.fn();
    render(<ChatView messages={[]} onSuggestionSelect={onSuggestionSelect} />);
    expect(screen.getByRole('heading', { name: 'What would you like to build?' })).toBeTruthy();
    expect(screen.getByText('Ask Vantorelle to build, explain, review, or fix code in your workspace.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Review the project' }));
    expect(onSuggestionSelect).toHaveBeenCalledWith('Review this project and suggest improvements.');
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Build a feature', 'Review the project', 'Fix an issue']);
  });

  it('a thread without messages shows its title', () => {
    render(<ChatView threadId="t1" title="Fix the parser" messages={[]} />);
    expect(screen.getByRole('heading', { name: 'Fix the parser' })).toBeTruthy();
    expect(screen.getByText('This conversation is ready for its message history.')).toBeTruthy();
  });

  it('links open through the host’s opener; a page without the host opens a new window', () => {
    const openExternal = vi.fn(() => Promise.resolve());
    setPlatform({ openExternal } as unknown as Platform);
    const messages: ChatMessage[] = [answer('See [docs](https://example.com/docs)')];
    const { unmount } = render(<ChatView threadId="t1" messages={messages} />);
    fireEvent.click(screen.getByText('docs'));
    expect(openExternal).toHaveBeenCalledWith('https://example.com/docs');
    unmount();
    setPlatform(null);
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    render(<ChatView threadId="t1" messages={messages} />);
    fireEvent.click(screen.getByText('docs'));
    expect(open).toHaveBeenCalledWith('https://example.com/docs', '_blank', 'noopener,noreferrer');
  });

  it('an attachment reference downloads the attachment under its name', async () => {
    const read = vi.fn(() => Promise.resolve({ attachment: { mimeType: 'text/plain', filename: 'log.txt' }, bytes: new TextEncoder().encode('hi') }));
    const created = vi.fn(() => 'blob:fake');
    Object.assign(URL, { createObjectURL: created, revokeObjectURL: vi.fn() });
    const clicks: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(`${this.download} ${this.href}`);
    });
    const messages: ChatMessage[] = [
      { role: 'user', id: 'r1', timestamp: 0, message: 'see', content: [{ kind: 'markdown', content: 'see' }], attachments: [{ type: 'file', id: 'att-9', filename: 'log.txt', uri: 'attachment:att-9', size: 2 }] },
    ];
    render(<ChatView threadId="t1" messages={messages} attachmentContent={read} />);
    fireEvent.click(screen.getByRole('button', { name: /log\.txt/ }));
    await waitFor(() => expect(clicks).toEqual(['log.txt blob:fake']));
    expect(read).toHaveBeenCalledWith('att-9');
  });

  it('is rebuilt when the session changes, so two sessions share no state', () => {
    const chain: ChatResponse = answer('', {
      content: [
        {
          kind: 'work-chain',
          id: 'c',
          title: 'Read a.ts',
          state: 'completed',
          items: [{ kind: 'tool', id: 's', tool: { id: 's', toolId: 'read_file', label: 'Read file', icon: 'file-code', status: 'complete', category: 'read', filename: 'a.ts' } }],
          outcome: { label: 'Read a.ts', completedSteps: 1, totalSteps: 1, linesAdded: 0, linesRemoved: 0 },
        },
      ],
    });
    const { rerender } = render(<ChatView threadId="t1" messages={[chain]} />);
    fireEvent.click(screen.getByRole('button', { name: 'Read a.ts' }));
    expect(screen.getByRole('button', { name: 'Read a.ts' }).getAttribute('aria-expanded')).toBe('true');
    rerender(<ChatView threadId="t1" messages={[chain]} />);
    expect(screen.getByRole('button', { name: 'Read a.ts' }).getAttribute('aria-expanded')).toBe('true');
    rerender(<ChatView threadId="t2" messages={[chain]} />);
    expect(screen.getByRole('button', { name: 'Read a.ts' }).getAttribute('aria-expanded')).toBe('false');
  });
});

describe('retry and try again', () => {
  const failed = (runId?: string, errorRun?: string): ChatMessage[] => [
    answer('', { state: 'failed', ...(runId ? { runId } : {}), error: { message: 'x', level: 'error', retryable: true, ...(errorRun ? { runId: errorRun } : {}) } }),
  ];

  it('re-submits the prepared text and attachments, then reloads once more', async () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    const deps = {
      prepareRerun: vi.fn((run: string) => {
        calls.push(`prepare ${run}`);
        return Promise.resolve({ message_text: 'Do it again', attachment_ids: ['f1'] });
      }),
      reloadThread: vi.fn(() => {
        calls.push('reload');
        return Promise.resolve();
      }),
      submitMessage: vi.fn((text: string, ids: string[]) => {
        calls.push(`submit ${text} ${ids.join(',')}`);
      }),
    };
    await retryResponse('a1', failed('run-a', 'run-err'), 'run-fallback', deps);
    expect(calls).toEqual(['prepare run-err', 'reload', 'submit Do it again f1']);
    await vi.advanceTimersByTimeAsync(600);
    expect(calls).toEqual(['prepare run-err', 'reload', 'submit Do it again f1', 'reload']);
  });

  it.each([
    { what: 'wait while a run streams', streaming: true, active: true, asked: [] },
    // A stopped run winding down after its cancel was answered, or a finished run read back.
    { what: 'wait while a run is active that no longer streams', streaming: false, active: true, asked: [] },
    { what: 'go to the session otherwise', streaming: false, active: false, asked: ['retryRun run-1 chosen-model', 'prepareRerun run-1'] },
  ])('the failed reply’s "Try Again" and "Retry" $what', async ({ streaming, active, asked }) => {
    const calls: string[] = [];
    const messages: UIMessage[] = [
      { id: 'h1', role: 'human', parts: [{ type: 'text', text: 'go' }], createdAt: 0, runId: 'run-1' },
      { id: 'a1', role: 'ai', parts: [{ type: 'error', message: 'The model is busy', retryable: true }], createdAt: 0, runId: 'run-1' },
      { id: 'h2', role: 'human', parts: [{ type: 'text', text: 'next' }], createdAt: 0, runId: 'run-2' },
    ];
    const session: TranscriptSession = {
      threadId: 'th-1',
      messages,
      isStreaming: streaming,
      isRunActive: active,
      progressStep: null,
      runId: 'run-2',
      hasOlderMessages: false,
      isLoadingOlderMessages: false,
      loadOlderMessages: () => {},
      prepareRerun: (run) => {
        calls.push(`prepareRerun ${run}`);
        return new Promise(() => {});
      },
      reloadThread: () => Promise.resolve(),
      submitMessage: () => {},
      retryRun: (run, options) => {
        calls.push(`retryRun ${run} ${options.model}`);
        return Promise.resolve();
      },
      answerApproval: () => {},
    };
    render(<TaskTranscript session={session} model="chosen-model" />);
    const tryAgain = screen.getByRole<HTMLButtonElement>('button', { name: 'Try Again' });
    const retry = screen.getByRole<HTMLButtonElement>('button', { name: 'Retry' });
    expect([tryAgain.disabled, retry.disabled]).toEqual([active, active]);
    fireEvent.click(tryAgain);
    fireEvent.click(retry);
    await waitFor(() => expect(calls).toEqual(asked));
  });

  it('without any run id the retry fails with the message', async () => {
    await expect(retryResponse('a1', failed(), null, { prepareRerun: vi.fn(), reloadThread: vi.fn(), submitMessage: vi.fn() })).rejects.toThrow(RETRY_RUN_MISSING);
    expect(() => tryAgainRun('a1', failed('run-a'), null)).toThrow(TRY_RUN_MISSING);
    expect(tryAgainRun('a1', failed('run-a', 'run-err'), null)).toBe('run-err');
  });
});

describe('the to-do list of a turn', () => {
  // Ids as agents write them: one missing (its index, 0, is another item's id), one repeated,
  // one given as text.
  const todos = [
    { content: 'Read the parser', status: 'completed' },
    { id: 0, content: 'Find the bug', status: 'in_progress' },
    { id: '2', content: 'Fix it', status: 'pending' },
    { id: 2, content: 'Test it', status: 'pending' },
    { content: 'Report back', status: 'pending' },
  ];
  const turn = (items: typeof todos): UIMessage[] => [
    { id: 'h1', role: 'human', parts: [{ type: 'text', text: 'go' }], createdAt: 1 },
    { id: 'a1', role: 'ai', parts: [{ type: 'tool-invocation', toolCallId: 'c1', toolName: 'write_todos', input: { todos: items }, state: 'completed', output: 'ok' }], createdAt: 2 },
  ];
  const shown = (items: typeof todos) => createTranscriptModel()({ messages: turn(items), isStreaming: true });

  it('gives every item an id of its own, keeping the ids the agent gave where they are unique', () => {
    const response = shown(todos).find((m): m is ChatResponse => m.role === 'assistant')!;
    const items = response.todos ?? [];
    expect(items.map((i) => [i.id, i.title])).toEqual([
      [1, 'Read the parser'],
      [0, 'Find the bug'],
      [2, 'Fix it'],
      [3, 'Test it'],
      [4, 'Report back'],
    ]);
  });

  it('draws one row per item as the list changes', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { rerender } = render(<ChatView threadId="t1" messages={shown(todos)} />);
    const rows = () => [...document.querySelectorAll('.ac-todo-dock__item-title')].map((el) => el.textContent);
    expect(rows()).toEqual(['Read the parser', 'Find the bug', 'Fix it', 'Test it', 'Report back']);
    const next = [todos[4]!, todos[3]!, todos[2]!, todos[1]!, todos[0]!].map((item) => ({ ...item, status: 'completed' }));
    rerender(<ChatView threadId="t1" messages={shown(next)} />);
    expect(rows()).toEqual(['Report back', 'Test it', 'Fix it', 'Find the bug', 'Read the parser']);
    expect(error.mock.calls.filter((call) => String(call[0]).includes('same key'))).toEqual([]);
  });
});
