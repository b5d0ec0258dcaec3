import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState as useStateish, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatProvider, useChatActions, useChatContext, useChatRenderContext, type ChatSession } from './ChatProvider';
import { chatKitDefaults, resolveConfig } from './config';
import { Badge, Chip, Collapsible, IconButton, StatusIcon } from './elements';
import { diffCounts, lineDiff } from './lineDiff';
import { relativeTime } from './relativeTime';
import { chatKitTheme, themeProperty, themeStyle, THEME_TOKENS } from './theme';
import type { ChatMessage } from './types';

afterEach(cleanup);

const session = (messages: ChatMessage[] = []): ChatSession => ({ id: 's', createdAt: 0, messages });

describe('theme and configuration', () => {
  it('has the 97 tokens, each as a --ac- property in kebab case', () => {
    expect(THEME_TOKENS).toHaveLength(97);
    expect(new Set(THEME_TOKENS).size).toBe(97);
    expect(Object.keys(chatKitTheme).sort()).toEqual([...THEME_TOKENS].sort());
    expect([themeProperty('bgPrimary'), themeProperty('space3xl'), themeProperty('borderInputActive1')]).toEqual(['--ac-bg-primary', '--ac-space3xl', '--ac-border-input-active1']);
    expect(themeStyle({ bgPrimary: '#123' })).toEqual({ '--ac-bg-primary': '#123' });
  });

  it('the provider puts the theme on .ac-root and overrides configuration member by member', () => {
    const { container } = render(<ChatProvider session={session()} theme={{ fgLink: 'red' }} config={{ maxWidth: 700 }} />);
    const root = container.querySelector('.ac-root') as HTMLElement;
    expect(root.style.getPropertyValue('--ac-fg-link')).toBe('red');
    expect(root.style.getPropertyValue('--ac-bg-primary')).toBe('#1e1e1e');
    expect(resolveConfig({ maxWidth: 700 })).toMatchObject({ maxWidth: 700, placeholder: chatKitDefaults.placeholder, streamingWordsPerSecond: 80 });
  });
});

describe('provider', () => {
  const wrap = (props: Record<string, unknown> = {}, messages: ChatMessage[] = []) =>
    function Wrapper({ children }: { children: ReactNode }) {
      return (
        <ChatProvider session={session(messages)} {...props}>
          {children}
        </ChatProvider>
      );
    };

  it('useChatContext outside a provider says how to fix it', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useChatContext())).toThrow('useChatContext must be used within a <ChatProvider>. Wrap your component tree with <ChatProvider>.');
  });

  it('without callbacks the render context offers none and nothing can be sent', () => {
    const { result } = renderHook(() => ({ render: useChatRenderContext(), actions: useChatActions(), chat: useChatContext() }), { wrapper: wrap() });
    expect(result.current.render.callbacks).toEqual({});
    expect(result.current.actions.canSend).toBe(false);
    expect(result.current.chat).toMatchObject({ currentMode: 'agent', isEmpty: true, isStreaming: false });
    result.current.actions.retryResponse('x');
  });

  it('calls go to the latest function, and the callbacks keep their identity across changes', () => {
    const first = vi.fn();
    const second = vi.fn();
    let props: Record<string, unknown> = { onRetryResponse: first };
    const { result, rerender } = renderHook(() => useChatRenderContext(), {
      wrapper: ({ children }: { children: ReactNode }) => (
        <ChatProvider session={session()} {...props}>
          {children}
        </ChatProvider>
      ),
    });
    const before = result.current.callbacks;
    props = { onRetryResponse: second };
    rerender();
    expect(result.current.callbacks).toBe(before);
    result.current.callbacks.onRetryResponse?.('r');
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith('r');
  });

  it('streaming state, cancel without an id, and attachments kept by the provider', () => {
    const cancel = vi.fn();
    const streaming: ChatMessage = { role: 'assistant', id: 'a1', requestId: '', timestamp: 0, state: 'streaming', content: [{ kind: 'working' }], agent: { id: 'x', name: 'X' } };
    const { result } = renderHook(() => ({ actions: useChatActions(), chat: useChatContext() }), { wrapper: wrap({ onCancelResponse: cancel, onSendMessage: vi.fn() }, [streaming]) });
    expect(result.current.chat.streamingResponse?.id).toBe('a1');
    expect(result.current.actions).toMatchObject({ canCancel: true, canSend: false });
    result.current.actions.cancelResponse();
    expect(cancel).toHaveBeenCalledWith('a1');
    act(() => result.current.actions.attachmentAdd({ type: 'file', id: 'f', filename: 'a', uri: 'u' }));
    expect(result.current.chat.attachments.map((a) => a.id)).toEqual(['f']);
    act(() => result.current.actions.attachmentRemove('f'));
    expect(result.current.chat.attachments).toEqual([]);
  });
});

describe('relativeTime', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  it.each([
    [5_000, 'Just now'],
    [30_000, '30s ago'],
    [90_000, '1m ago'],
    [3 * 3600_000, '3h ago'],
    [30 * 3600_000, 'Yesterday'],
    [3 * 86400_000, '3 days ago'],
    [10 * 86400_000, 'Jun 5'],
  ])('%i ms ago reads %s', (age, text) => {
    expect(relativeTime(now - age, now)).toBe(text);
  });
  it('another year carries the year', () => {
    expect(relativeTime(new Date(2025, 0, 3).getTime(), now)).toBe('Jan 3, 2025');
  });
});

describe('elements', () => {
  it('icon button title with key binding, badge, chip, status icons', () => {
    render(
      <div>
        <IconButton icon="copy" label="Copy" keybinding="⌘C" />
        <IconButton icon="×" label="Close" />
        <Badge count={3} />
        <Badge count={0} hideZero />
        <Chip label="main.ts" onRemove={() => {}} />
        <StatusIcon status="running" />
      </div>,
    );
    expect(screen.getByRole('button', { name: 'Copy' }).title).toBe('Copy (⌘C)');
    expect(screen.getByRole('button', { name: 'Close' }).textContent).toBe('×');
    expect(screen.getByLabelText('3 items').textContent).toBe('3');
    expect(screen.queryByLabelText('0 items')).toBeNull();
    expect(screen.getByRole('button', { name: 'Remove main.ts' })).toBeTruthy();
    expect(document.querySelector('.codicon-loading.ac-icon-spin')).toBeTruthy();
  });

  it('a collapsible renders its body only while open and toggles with Enter', () => {
    function Host() {
      const [open, setOpen] = useStateish(false);
      return (
        <Collapsible title="Work" titleText="Work" count={2} open={open} onToggle={() => setOpen(!open)}>
          <p>body</p>
        </Collapsible>
      );
    }
    render(<Host />);
    const header = screen.getByRole('button', { name: 'Work, 2 items' });
    expect(screen.queryByText('body')).toBeNull();
    fireEvent.keyDown(header, { key: 'Enter' });
    expect(screen.getByText('body')).toBeTruthy();
  });
});


describe('lineDiff', () => {
  it.each([
    ['equal', 'a\nb', 'a\nb', [' a', ' b']],
    ['an added line', 'a\nc', 'a\nb\nc', [' a', '+b', ' c']],
    ['a removed line', 'a\nb\nc', 'a\nc', [' a', '-b', ' c']],
    ['a changed line', 'a\nb\nc', 'a\nx\nc', [' a', '-b', '+x', ' c']],
    ['the shorter way', 'x\na\nb', 'a\nb\nx', ['-x', ' a', ' b', '+x']],
    ['trailing', 'a', 'a\nb\nc', [' a', '+b', '+c']],
  ])('%s', (_name, a, b, lines) => {
    const diff = lineDiff(a, b);
    expect(diff.map((l) => `${l.type === 'added' ? '+' : l.type === 'removed' ? '-' : ' '}${l.text}`)).toEqual(lines);
  });
  it('stays linear-sized on unrelated inputs', () => {
    const a = Array.from({ length: 500 }, (_, i) => `a${String(i)}`).join('\n');
    const b = Array.from({ length: 500 }, (_, i) => `b${String(i)}`).join('\n');
    const diff = lineDiff(a, b);
    expect(diff.length).toBeLessThanOrEqual(1500);
    expect(diffCounts(diff)).toEqual({ added: 500, removed: 500 });
  });
});
