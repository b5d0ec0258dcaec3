import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatProvider } from '../ChatProvider';
import type { ChatMessage } from '../types';
import { MessageList } from './MessageList';

/** Fake time and frames, and the scrolling view's size as `view` says (jsdom lays nothing out). */
function fakeView(view: { scrollHeight: number; clientHeight: number }) {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'setTimeout', 'clearTimeout'] });
  const scroller = (el: Element) => el.classList.contains('ac-message-list-scroll');
  vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockImplementation(function (this: Element) {
    return scroller(this) ? view.scrollHeight : 0;
  });
  vi.spyOn(Element.prototype, 'clientHeight', 'get').mockImplementation(function (this: Element) {
    return scroller(this) ? view.clientHeight : 0;
  });
}

describe('older messages asked for at the top of the list', () => {
  // The scrolling view's size; jsdom lays nothing out.
  const view = { scrollHeight: 0, clientHeight: 500 };
  beforeEach(() => {
    fakeView(view);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const request = (n: number): ChatMessage => ({ role: 'user', id: `q${String(n)}`, timestamp: 0, message: `Q${String(n)}`, content: [{ kind: 'markdown', content: `Q${String(n)}` }] });
  const page = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => request(from + i));

  /**
   * The list over `messages`, with older ones loadable; `show` draws it again as the session
   * changes. `onReachTop` counts the asks the session takes: it ignores one while a load runs.
   */
  function list(messages: ChatMessage[], scrollHeight: number) {
    view.scrollHeight = scrollHeight;
    let loading = false;
    const onReachTop = vi.fn();
    const ask = () => {
      if (!loading) onReachTop();
    };
    const draw = (shown: ChatMessage[], loadingOlder: boolean, hasOlder = true) => (
      <ChatProvider session={{ id: 's', createdAt: 0, messages: [] }}>
        <MessageList messages={shown} hasOlder={hasOlder} onReachTop={hasOlder ? ask : undefined} loadingOlder={loadingOlder} />
      </ChatProvider>
    );
    const rendered = render(draw(messages, false));
    const el = rendered.container.querySelector('.ac-message-list-scroll') as HTMLElement;
    return {
      onReachTop,
      show: (shown: ChatMessage[], loadingOlder: boolean, hasOlder = true) => {
        loading = loadingOlder;
        rendered.rerender(draw(shown, loadingOlder, hasOlder));
      },
      scrollTo: (top: number) => {
        fireEvent.wheel(el, { deltaY: top < el.scrollTop ? -400 : 400 });
        el.scrollTop = top;
        fireEvent.scroll(el);
      },
    };
  }

  it('a first page shorter than the view asks at once, once per load that adds nothing, again once older rows came', async () => {
    const { onReachTop, show } = list(page(8, 10), 300);
    expect(onReachTop).toHaveBeenCalledTimes(1);
    // The load runs and brings nothing (it failed, say): no second ask, no loop.
    show(page(8, 10), true);
    show(page(8, 10), false);
    await act(() => vi.advanceTimersByTime(1000));
    expect(onReachTop).toHaveBeenCalledTimes(1);
    // Older rows came and the view is still not full: the next page is asked for.
    show(page(5, 10), true);
    expect(onReachTop).toHaveBeenCalledTimes(1);
    show(page(5, 10), false);
    expect(onReachTop).toHaveBeenCalledTimes(2);
    // The oldest came: nothing more is asked for.
    show(page(1, 10), false, false);
    expect(onReachTop).toHaveBeenCalledTimes(2);
  });

  it.each([
    { where: 'at the top', top: 0, asks: 2 },
    { where: 'near the top', top: 200, asks: 2 },
    { where: 'further down', top: 1200, asks: 1 },
  ])('a load a Stop cut short, with the view $where, leaves older rows loadable: asked for again only near the top', ({ top, asks }) => {
    const { onReachTop, show, scrollTo } = list(page(101, 200), 3000);
    // The list opens at its end: nothing is asked for.
    expect(onReachTop).not.toHaveBeenCalled();
    scrollTo(100);
    expect(onReachTop).toHaveBeenCalledTimes(1);
    show(page(101, 200), true);
    scrollTo(top);
    // Stopped: the load ends with nothing added, the view where it is.
    show(page(101, 200), false);
    expect(onReachTop).toHaveBeenCalledTimes(asks);
  });
});

describe('following the end while an answer streams', () => {
  const view = { scrollHeight: 2000, clientHeight: 500 };
  // The content's size observer, called as output grows; jsdom has none.
  let grown = () => {};
  beforeEach(() => {
    fakeView(view);
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          grown = () => act(() => callback());
        }
        observe() {}
        disconnect() {}
      },
    );
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('a wheel up whose scroll lands late is not undone by output that grows meanwhile, and lets the end go', () => {
    const question: ChatMessage = { role: 'user', id: 'q1', timestamp: 0, message: 'Q', content: [{ kind: 'markdown', content: 'Q' }] };
    const answer: ChatMessage = { role: 'assistant', id: 'a1', requestId: 'q1', timestamp: 0, state: 'streaming', content: [{ kind: 'markdown', content: 'Words and words' }], agent: { id: 'x', name: 'X' } };
    const rendered = render(
      <ChatProvider session={{ id: 's', createdAt: 0, messages: [] }}>
        <MessageList messages={[question, answer]} />
      </ChatProvider>,
    );
    const el = rendered.container.querySelector('.ac-message-list-scroll') as HTMLElement;
    // A view scrolls no further than its end.
    let top = view.scrollHeight - view.clientHeight;
    Object.defineProperty(el, 'scrollTop', {
      get: () => top,
      set: (value: number) => (top = Math.max(0, Math.min(value, view.scrollHeight - view.clientHeight))),
    });
    const button = () => rendered.getByRole('button', { name: 'Scroll to bottom', hidden: true });
    // At the end, output that grows is followed.
    view.scrollHeight = 2100;
    grown();
    expect(el.scrollTop).toBe(1600);
    // The user wheels up; before the view has moved, more output comes.
    fireEvent.wheel(el, { deltaY: -400 });
    view.scrollHeight = 2200;
    grown();
    expect(el.scrollTop).toBe(1600);
    // The scroll lands: the end is let go, and the way back is offered.
    el.scrollTop = 1200;
    fireEvent.scroll(el);
    expect(button().getAttribute('aria-hidden')).toBe('false');
    view.scrollHeight = 2300;
    grown();
    expect(el.scrollTop).toBe(1200);
  });
});
