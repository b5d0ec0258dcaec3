// The transcript's scrolling list. Above 50 messages only the rows near the
// view are in the document. Older messages put in front keep the view still:
// the row the user was looking at stays at the same pixel offset. While the
// view is at the bottom (within 100 px) new output is followed.

import { useVirtualizer, type Range, type Virtualizer } from '@tanstack/react-virtual';
import { Component, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { ScrollToBottom } from '../elements';
import { createRevealScope, RevealContext, type Following, type RevealScope } from '../reveal';
import { UNSHOWN_MESSAGE, type ChatMessage } from '../types';
import { SystemNotification } from './notices';
import { RequestRow, ResponseRow } from './rows';

export const VIRTUALIZE_ABOVE = 50;
export const FIRST_ITEM_INDEX = 1_000_000;
const AT_BOTTOM_PX = 100;
/** How long after the user's input its scroll may take to land (a busy page draws late). */
const USER_SCROLL_MS = 1000;
const OVERSCAN_PX = 400;
const LOAD_OLDER_PX = 300;

export interface MessageListProps {
  messages: ChatMessage[];
  header?: ReactNode;
  footer?: ReactNode;
  /** Shown inside the last response's row. */
  lastResponseFooter?: ReactNode;
  isTryingAgain?: boolean | undefined;
  /** A run is active: the rows' retry and try-again wait for it to end. */
  isRunActive?: boolean | undefined;
  /** Called when the view nears the top and older messages exist. */
  onReachTop?: (() => void) | undefined;
  hasOlder?: boolean | undefined;
  /** Older messages are being loaded. */
  loadingOlder?: boolean | undefined;
}

function lastResponseIndex(messages: ChatMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i -= 1) if (messages[i]?.role === 'assistant') return i;
  return -1;
}

/** How many messages were put in front of `before` to make `after`. */
export function prependedCount(before: ChatMessage[], after: ChatMessage[]): number {
  const first = before[0];
  if (!first || after.length <= before.length) return 0;
  const at = after.findIndex((m) => m.id === first.id);
  return at > 0 && after.length - at >= before.length ? at : 0;
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** A row whose drawing failed shows a notice in its place; a new version of its message is tried again. */
class RowBoundary extends Component<{ message: ChatMessage; children: ReactNode }, { message: ChatMessage; failed: boolean }> {
  constructor(props: { message: ChatMessage; children: ReactNode }) {
    super(props);
    this.state = { message: props.message, failed: false };
  }

  static getDerivedStateFromProps(props: { message: ChatMessage }, state: { message: ChatMessage }) {
    return props.message === state.message ? null : { message: props.message, failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: unknown): void {
    console.warn('A transcript message could not be drawn:', error);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="ac-message-row" data-testid="undrawn-message">
        <SystemNotification part={{ kind: 'system-notification', variant: 'info', label: UNSHOWN_MESSAGE }} />
      </div>
    );
  }
}

function MessageRow({ message, index, lastIndex, lastResponse, props }: { message: ChatMessage; index: number; lastIndex: number; lastResponse: number; props: MessageListProps }) {
  const isLastResponse = index === lastResponse;
  return (
    <RowBoundary message={message}>
      {message.role === 'user' ? (
        <RequestRow request={message} isLast={index === lastIndex} />
      ) : (
        <ResponseRow
          response={message}
          isLast={index === lastIndex}
          isLastResponse={isLastResponse}
          footer={isLastResponse ? props.lastResponseFooter : undefined}
          isTryingAgain={props.isTryingAgain}
          isRunActive={props.isRunActive}
        />
      )}
    </RowBoundary>
  );
}

interface Anchor {
  id: string;
  /** Pixels from the top of the scrolling view to the top of the row. */
  offset: number;
}

function rowElement(content: HTMLElement, id: string): HTMLElement | null {
  for (const el of content.querySelectorAll<HTMLElement>('[data-key]')) if (el.dataset.key === id) return el;
  return null;
}

/** The first row whose bottom is below the top of the view, and where it sits. */
function firstVisibleRow(scroller: HTMLElement, content: HTMLElement): Anchor | null {
  const top = scroller.getBoundingClientRect().top;
  let best: Anchor | null = null;
  for (const el of content.querySelectorAll<HTMLElement>('[data-key]')) {
    const rect = el.getBoundingClientRect();
    if (rect.bottom <= top || rect.height === 0) continue;
    const offset = rect.top - top;
    if (!best || offset < best.offset) best = { id: el.dataset.key ?? '', offset };
  }
  return best;
}

/** What the list's streaming texts share: how far each is shown, whether the list follows its end. */
function useRevealScope(messages: ChatMessage[]): RevealScope {
  const [scope] = useState(createRevealScope);
  scope.seed(messages);
  return scope;
}

/** Scroll following and the at-bottom state. */
function useBottomFollow(
  scrollRef: React.RefObject<HTMLDivElement | null>,
  contentRef: React.RefObject<HTMLDivElement | null>,
  streaming: boolean,
  onReachTop: (() => void) | undefined,
  messages: ChatMessage[],
  following: Following,
) {
  const atBottom = useRef(true);
  const [showButton, setShowButton] = useState(false);
  const programmaticUntil = useRef(0);
  // Until when a scroll the user began (a wheel up, a key, a touch) may still be on its way: the
  // view moves a frame or more after the input, and output growing meanwhile must not chase the
  // end and undo it.
  const userScrollUntil = useRef(0);
  const changedAt = useRef(0);
  const streamingRef = useRef(streaming);
  const reachTop = useRef(onReachTop);
  const lastId = useRef<string | undefined>(undefined);
  useLayoutEffect(() => {
    streamingRef.current = streaming;
    reachTop.current = onReachTop;
  });


  // Holds the view at the bottom for a while (rows measuring themselves after the
  // first render move the end); any input of the user's lets go.
  const pinned = useRef(0);
  const pinBottom = useCallback(
    (ms: number) => {
      pinned.current = performance.now() + ms;
      atBottom.current = true;
      following.set(true);
      let stable = 0;
      let height = -1;
      const hold = () => {
        const el = scrollRef.current;
        if (!el || performance.now() > pinned.current) return;
        programmaticUntil.current = performance.now() + 80;
        if (el.scrollHeight - el.scrollTop - el.clientHeight >= 1) el.scrollTop = el.scrollHeight;
        stable = el.scrollHeight === height ? stable + 1 : 0;
        height = el.scrollHeight;
        if (stable < 10) requestAnimationFrame(hold);
        else pinned.current = 0;
      };
      hold();
    },
    [scrollRef, following],
  );

  const scrollToBottom = useCallback(
    (smooth: boolean) => {
      const el = scrollRef.current;
      if (!el) return;
      atBottom.current = true;
      following.set(true);
      setShowButton(false);
      // Far away, rows between here and the end would measure themselves mid-glide: jump instead.
      const near = el.scrollHeight - el.scrollTop - el.clientHeight < 2 * el.clientHeight;
      if (smooth && near) {
        programmaticUntil.current = performance.now() + 700;
        el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
        return;
      }
      programmaticUntil.current = performance.now() + 80;
      el.scrollTop = el.scrollHeight;
      pinBottom(1000);
    },
    [scrollRef, pinBottom, following],
  );

  // A message added at the end while at the bottom is followed: at once while
  // streaming or when the user prefers less motion, smoothly otherwise.
  useLayoutEffect(() => {
    changedAt.current = performance.now();
    const id = messages[messages.length - 1]?.id;
    const appended = lastId.current !== undefined && id !== lastId.current;
    lastId.current = id;
    if (appended && atBottom.current) scrollToBottom(!streamingRef.current && !prefersReducedMotion());
  }, [messages, scrollToBottom]);

  const lastTop = useRef(0);
  const onScrolled = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const bottom = distance <= AT_BOTTOM_PX;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    if (!bottom && performance.now() < programmaticUntil.current) return;
    // Away from the end without having moved up: output grew past a follow still on its way (a slow frame), not the user leaving.
    if (!bottom && !movedUp && atBottom.current) return;
    atBottom.current = bottom;
    // Scrolled up from the end, streaming text shows whole.
    following.set(bottom);
    setShowButton(!bottom);
    if (el.scrollTop < LOAD_OLDER_PX && el.scrollHeight > el.clientHeight) reachTop.current?.();
  }, [scrollRef, following]);

  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const onUser = (event: Event) => {
      if (event.type !== 'wheel' || (event as WheelEvent).deltaY < 0) {
        programmaticUntil.current = 0;
        pinned.current = 0;
        userScrollUntil.current = performance.now() + USER_SCROLL_MS;
      }
    };
    el.addEventListener('scroll', onScrolled, { passive: true });
    el.addEventListener('wheel', onUser, { passive: true });
    el.addEventListener('touchmove', onUser, { passive: true });
    el.addEventListener('keydown', onUser);
    return () => {
      el.removeEventListener('scroll', onScrolled);
      el.removeEventListener('wheel', onUser);
      el.removeEventListener('touchmove', onUser);
      el.removeEventListener('keydown', onUser);
    };
  }, [scrollRef, onScrolled]);

  // Output growing (tokens, rows measuring themselves) keeps the bottom in view;
  // a row the user opens at the bottom is not chased.
  useEffect(() => {
    const content = contentRef.current;
    if (!content || typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(() => {
      if (!atBottom.current || (!streamingRef.current && performance.now() - changedAt.current > 1000)) return;
      if (performance.now() < userScrollUntil.current) return;
      const el = scrollRef.current;
      if (!el || el.scrollHeight - el.scrollTop - el.clientHeight < 1) return;
      programmaticUntil.current = Math.max(programmaticUntil.current, performance.now() + 80);
      el.scrollTop = el.scrollHeight;
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, [contentRef, scrollRef]);

  return { showButton, scrollToBottom, onScrolled, pinBottom };
}

/**
 * Older messages that can be loaded while the view already is at its top (a first page shorter
 * than the view, a load that a Stop cut short) are asked for at once: no scroll would ask for
 * them. Once per state of the list, so a load that adds nothing is not asked for again until
 * the list changes (or the user scrolls, which asks as ever).
 */
function useLoadOlderAtTop(scrollRef: React.RefObject<HTMLDivElement | null>, messages: ChatMessage[], onReachTop: (() => void) | undefined, loading: boolean) {
  const askedFor = useRef<string | null>(null);
  useEffect(() => {
    const el = scrollRef.current;
    if (!onReachTop || loading || !el) return;
    const state = `${String(messages.length)}:${messages[0]?.id ?? ''}`;
    if (askedFor.current === state) return;
    if (el.scrollHeight > el.clientHeight && el.scrollTop >= LOAD_OLDER_PX) return;
    askedFor.current = state;
    onReachTop();
  }, [scrollRef, messages, onReachTop, loading]);
}

function MessageListImpl(props: MessageListProps & { streaming: boolean; virtual: boolean }) {
  const { messages, streaming, virtual } = props;
  const { config } = useChatRenderContext();
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const contentRef = useRef<HTMLDivElement | null>(null);
  const virtualRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const anchor = useRef<Anchor | null>(null);
  const reveal = useRevealScope(messages);
  // A scroll near the top asks for older messages unless a load is under way.
  const reachTop = props.loadingOlder ? undefined : props.onReachTop;
  const { showButton, scrollToBottom, onScrolled, pinBottom } = useBottomFollow(scrollRef, contentRef, streaming, reachTop, messages, reveal.following);

  // The index of the first row counts down by the rows put in front (derived while rendering).
  const [numbering, setNumbering] = useState({ messages, first: FIRST_ITEM_INDEX });
  let firstItemIndex = numbering.first;
  if (numbering.messages !== messages) {
    firstItemIndex = numbering.first - prependedCount(numbering.messages, messages);
    setNumbering({ messages, first: firstItemIndex });
  }
  const previous = useRef<ChatMessage[]>(messages);

  // Extends the rendered range by 400 px on each side.
  const rangeExtractor = useCallback((range: Range) => {
    const v = virtualRef.current;
    const measurements = v?.measurementsCache ?? [];
    const offset = v?.scrollOffset ?? 0;
    const top = offset - OVERSCAN_PX;
    const bottom = offset + (v?.scrollRect?.height ?? 0) + OVERSCAN_PX;
    let start = range.startIndex;
    let end = range.endIndex;
    while (start > 0 && (measurements[start - 1]?.end ?? -Infinity) > top) start -= 1;
    while (end < range.count - 1 && (measurements[end + 1]?.start ?? Infinity) < bottom) end += 1;
    const out: number[] = [];
    for (let i = start; i <= end; i += 1) out.push(i);
    return out;
  }, []);

  // The virtualizer hands out fresh functions each render; nothing here memoises them.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: messages.length,
    enabled: virtual,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => (messages[i]?.role === 'user' ? 88 : 280),
    // The list opens at its end: lay out the last rows first, not the first ones.
    initialOffset: () => Number.MAX_SAFE_INTEGER,
    getItemKey: (i) => messages[i]?.id ?? i,
    overscan: 2,
    rangeExtractor,
    paddingStart: 16,
    paddingEnd: 24,
  });
  useLayoutEffect(() => {
    virtualRef.current = virtualizer;
  });

  // Where the first visible row sits, kept up to date as the user scrolls.
  useEffect(() => {
    const scroller = scrollRef.current;
    const content = contentRef.current;
    if (!scroller || !content) return;
    const capture = () => {
      anchor.current = firstVisibleRow(scroller, content);
    };
    capture();
    scroller.addEventListener('scroll', capture, { passive: true });
    return () => scroller.removeEventListener('scroll', capture);
  }, []);

  // Older messages put in front: the first visible row keeps its pixel offset.
  // Rows above it measure themselves over the next frames; the anchor is held
  // until it stays put.
  useLayoutEffect(() => {
    const before = previous.current;
    previous.current = messages;
    if (prependedCount(before, messages) === 0) return;
    const keep = anchor.current;
    const scroller = scrollRef.current;
    const content = contentRef.current;
    if (!keep || !scroller || !content) return;
    const index = messages.findIndex((m) => m.id === keep.id);
    let still = 0;
    let frames = 0;
    let handle = 0;
    const hold = (): void => {
      const el = rowElement(content, keep.id);
      if (el) {
        const delta = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - keep.offset;
        if (Math.abs(delta) >= 0.5) {
          scroller.scrollTop += delta;
          still = 0;
        } else still += 1;
      } else if (virtual && index >= 0) {
        virtualizer.scrollToIndex(index, { align: 'start' });
        still = 0;
      }
      anchor.current = { ...keep };
      frames += 1;
      if (still < 4 && frames < 90) handle = requestAnimationFrame(hold);
    };
    hold();
    if (still < 4) handle = requestAnimationFrame(hold);
    return () => cancelAnimationFrame(handle);
  }, [messages, virtual, virtualizer]);

  // Start at the bottom.
  const started = useRef(false);
  useLayoutEffect(() => {
    if (started.current || messages.length === 0) return;
    started.current = true;
    pinBottom(2000);
    onScrolled();
  }, [messages.length, onScrolled, pinBottom]);

  useLoadOlderAtTop(scrollRef, messages, props.onReachTop, props.loadingOlder === true);

  const lastIndex = messages.length - 1;
  const lastResponse = useMemo(() => lastResponseIndex(messages), [messages]);
  const label = config.ariaLabel || 'Chat messages';
  const row = (message: ChatMessage, index: number) => (
    <MessageRow message={message} index={index} lastIndex={lastIndex} lastResponse={lastResponse} props={props} />
  );

  let list: ReactNode;
  if (virtual) {
    const items = virtualizer.getVirtualItems();
    list = (
      <div
        className="ac-message-list ac-message-list--virtual"
        data-testid="message-list"
        data-virtual="true"
        role="log"
        aria-label={label}
        ref={contentRef}
        style={{ height: virtualizer.getTotalSize(), maxWidth: config.maxWidth }}
      >
        {items.map((item) => {
          const message = messages[item.index] as ChatMessage;
          return (
            <div
              key={message.id}
              className="ac-message-list__item"
              data-key={message.id}
              data-index={item.index}
              data-item-index={firstItemIndex + item.index}
              ref={virtualizer.measureElement}
              style={{ transform: `translateY(${String(item.start)}px)` }}
            >
              {row(message, item.index)}
            </div>
          );
        })}
      </div>
    );
  } else {
    list = (
      <div className="ac-message-list" data-testid="message-list" data-virtual="false" role="log" aria-label={label} ref={contentRef} style={{ maxWidth: config.maxWidth }}>
        {messages.map((message, index) => (
          <div key={message.id} className="ac-message-list__item ac-message-list__item--static" data-key={message.id} data-item-index={firstItemIndex + index}>
            {row(message, index)}
          </div>
        ))}
      </div>
    );
  }

  return (
    <RevealContext.Provider value={reveal}>
      <div className="ac-message-list-wrapper">
        <div className="ac-message-list-scroll" ref={scrollRef}>
          {props.header}
          {list}
          {props.footer}
        </div>
        <ScrollToBottom visible={showButton} onClick={() => scrollToBottom(!prefersReducedMotion())} />
      </div>
    </RevealContext.Provider>
  );
}

export function MessageList(props: MessageListProps) {
  const { config } = useChatRenderContext();
  const streaming = props.messages.some((m) => m.role === 'assistant' && m.state === 'streaming');
  const virtual = config.enableVirtualization && props.messages.length > VIRTUALIZE_ABOVE;
  return <MessageListImpl {...props} streaming={streaming} virtual={virtual} />;
}
