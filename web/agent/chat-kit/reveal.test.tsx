import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatProvider } from './ChatProvider';
import type { ChatKitConfig, ContentPartOverrideProps } from './config';
import { MessageList } from './components/MessageList';
import { advanceWords, revealStep, wordsAfter, type RevealState } from './reveal';
import type { ChatMessage, ChatResponse, ContentPart } from './types';

describe('revealing streamed text', () => {
  const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `w${String(from + i)}`).join(' ');

  it.each<[string, string, RevealState, number, number]>([
    // name, text, state, elapsed ms → words shown afterwards
    ['at the rate while less than a second behind', words(40), { shown: 0, carry: 0 }, 100, 8],
    ['faster, the backlog within a second, when more than a second behind', words(400), { shown: 0, carry: 0 }, 100, 40],
    ['the catching up keeps its pace as the backlog shrinks', words(100), { shown: 0, carry: 0, catchUp: 400 }, 100, 40],
    ['the rate again once less than a second behind', words(60), { shown: 0, carry: 0, catchUp: 400 }, 100, 8],
    ['fractions of a word carried to the next frame', words(40), { shown: 0, carry: 0.9 }, 2, 1],
    ['a long pause counted as a quarter second', words(40), { shown: 0, carry: 0 }, 5000, 20],
    ['nothing left to show', words(3), { shown: words(3).length, carry: 0 }, 100, 3],
  ])('%s', (_, text, state, elapsed, expected) => {
    const next = revealStep(text, state, 80, elapsed);
    expect(wordsAfter(text.slice(0, next.shown), 0)).toBe(expected);
  });

  it('counts and steps over words, white space of any kind between them', () => {
    const text = '  one\ttwo\n\nthree  ';
    expect(wordsAfter(text, 0)).toBe(3);
    expect(text.slice(0, advanceWords(text, 0, 2))).toBe('  one\ttwo');
    expect(advanceWords(text, 0, 9)).toBe(text.length);
  });
});

describe('a streaming response in the message list', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'setTimeout', 'clearTimeout', 'Date'] });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const words = (n: number) => Array.from({ length: n }, (_, i) => `word${String(i)}`).join(' ');
  const answer = (id: string, content: ContentPart[], state: ChatResponse['state']): ChatResponse => ({ role: 'assistant', id, requestId: 'q', timestamp: 0, state, content, agent: { id: 'assistant', name: 'Vantorelle' } });
  const settledRenders = vi.fn();
  function Tip({ part }: ContentPartOverrideProps) {
    settledRenders();
    return <p>{part.kind === 'tip' ? part.message : ''}</p>;
  }
  const settled = answer('a-old', [{ kind: 'markdown', content: 'An earlier answer.' }, { kind: 'tip', id: 't', message: 'tip' }], 'complete');
  const request: ChatMessage = { role: 'user', id: 'q', runId: 'r', timestamp: 0, message: 'Go', content: [{ kind: 'markdown', content: 'Go' }] };

  const session = { id: 's', createdAt: 0, messages: [] };
  function list(options: Partial<ChatKitConfig> = {}) {
    const config = { contentPartOverrides: { tip: Tip }, ...options };
    const view = (text: string, state: ChatResponse['state']) => (
      <ChatProvider session={session} config={config}>
        <MessageList messages={[settled, request, answer('a-live', [{ kind: 'markdown', content: text }], state)]} />
      </ChatProvider>
    );
    const rendered = render(view('Already here.', 'streaming'));
    const shown = () => rendered.container.querySelector('[data-message-id="a-live"] [data-testid="markdown-content"]')?.textContent ?? '';
    return { shown, update: (text: string, state: ChatResponse['state'] = 'streaming') => rendered.rerender(view(text, state)), container: rendered.container };
  }
  const frames = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  const count = (text: string) => wordsAfter(text, 0);

  it('reveals arriving words over time, shows all when the run ends, and leaves settled rows alone', async () => {
    const { shown, update } = list();
    // What was there when the list first showed the run is not replayed.
    expect(shown()).toBe('Already here.');
    settledRenders.mockClear();
    update(`Already here. ${words(40)}`);
    expect(count(shown())).toBe(2);
    await frames(250);
    // 80 words a second: about 20 in a quarter second.
    expect(count(shown()) - 2).toBeGreaterThanOrEqual(17);
    expect(count(shown()) - 2).toBeLessThanOrEqual(21);
    await frames(100);
    const midway = count(shown());
    expect(midway).toBeLessThan(42);
    expect(settledRenders).not.toHaveBeenCalled();
    update(`Already here. ${words(40)} and the rest`, 'complete');
    expect(shown()).toBe(`Already here. ${words(40)} and the rest`);
  });

  it('catches up within about a second when far behind', async () => {
    const { shown, update } = list();
    update(`Already here. ${words(800)}`);
    await frames(500);
    const half = count(shown()) - 2;
    expect(half).toBeGreaterThan(300);
    expect(half).toBeLessThan(500);
    // Within the second, no more than a second's worth at the rate is left; then that goes at the rate.
    await frames(520);
    expect(count(shown()) - 2).toBeGreaterThanOrEqual(720);
    await frames(1000);
    expect(count(shown())).toBe(802);
  });

  /** The list's scrolling view, made 3000 px tall in a 500 px window, scrolled to `top`. */
  function scroller(container: HTMLElement) {
    const el = container.querySelector('.ac-message-list-scroll') as HTMLElement;
    Object.defineProperty(el, 'scrollHeight', { configurable: true, value: 3000 });
    Object.defineProperty(el, 'clientHeight', { configurable: true, value: 500 });
    return (top: number, user = false, height = 3000) => {
      Object.defineProperty(el, 'scrollHeight', { configurable: true, value: height });
      if (user) fireEvent.wheel(el, { deltaY: top < el.scrollTop ? -400 : 400 });
      el.scrollTop = top;
      fireEvent.scroll(el);
    };
  }

  it('shows everything at once while the user has scrolled up, and reveals again back at the bottom', async () => {
    const { shown, update, container } = list();
    const scrollTo = scroller(container);
    scrollTo(2500);
    update(`Already here. ${words(100)}`);
    await frames(100);
    scrollTo(1000, true);
    await frames(0);
    expect(count(shown())).toBe(102);
    const button = () => container.querySelector('.ac-scroll-to-bottom')?.getAttribute('tabindex');
    expect(button()).toBe('0');
    update(`Already here. ${words(120)}`);
    await frames(0);
    expect(count(shown())).toBe(122);
    // Back at the bottom, new words are revealed again.
    scrollTo(2500, true);
    update(`Already here. ${words(160)}`);
    await frames(100);
    expect(count(shown())).toBeGreaterThan(122);
    expect(count(shown())).toBeLessThan(162);
  });

  it('output growing past the follow in a slow frame is not the user leaving the end', async () => {
    const { shown, update, container } = list();
    const scrollTo = scroller(container);
    scrollTo(2500);
    update(`Already here. ${words(100)}`);
    await frames(300);
    const before = count(shown());
    // The follow's scroll lands after 300 px more output came in: 200 px from the end, but further down than before.
    scrollTo(2600, false, 3300);
    await frames(16);
    expect(container.querySelector('.ac-scroll-to-bottom')?.getAttribute('tabindex')).toBe('-1');
    expect(count(shown())).toBeLessThan(102);
    expect(count(shown())).toBeGreaterThan(before);
  });

  it('shows text as it arrives when the animation is off', () => {
    const { shown, update } = list({ enableStreamingAnimation: false });
    update(`Already here. ${words(40)}`);
    expect(count(shown())).toBe(42);
  });
});
