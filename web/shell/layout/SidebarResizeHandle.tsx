import { useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { cn } from '../cn';
import { SIDEBAR_DEFAULT_WIDTH, SIDEBAR_MAX_WIDTH, SIDEBAR_MIN_WIDTH, type SidebarState } from './sidebarState';

const KEY_STEP = 16;

/**
 * The vertical separator at the sidebar's edge: a drag follows the pointer
 * and stores the width when released; double-click restores 260; the arrow
 * keys step by 16 (32 with Shift).
 */
export function SidebarResizeHandle({ width, resize, className }: Pick<SidebarState, 'width' | 'resize'> & { className?: string }) {
  const drag = useRef<{ startX: number; startWidth: number; last: number } | null>(null);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { startX: event.clientX, startWidth: width, last: width };
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    state.last = state.startWidth + event.clientX - state.startX;
    resize(state.last);
  };
  const endDrag = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    drag.current = null;
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    resize(state.last, { store: true });
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    event.preventDefault();
    const step = (event.shiftKey ? 2 : 1) * KEY_STEP * (event.key === 'ArrowLeft' ? -1 : 1);
    resize(width + step, { store: true });
  };

  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize sidebar"
      aria-valuemin={SIDEBAR_MIN_WIDTH}
      aria-valuemax={SIDEBAR_MAX_WIDTH}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onLostPointerCapture={endDrag}
      onDoubleClick={() => resize(SIDEBAR_DEFAULT_WIDTH, { store: true })}
      onKeyDown={onKeyDown}
      className={cn(
        'group/handle absolute top-0 -right-1.5 z-20 h-full w-3 cursor-col-resize touch-none outline-none',
        className,
      )}
    >
      <span className="absolute inset-y-0 left-1/2 w-px -translate-x-1/2 bg-transparent transition-colors group-hover/handle:bg-ring/50 group-focus-visible/handle:bg-ring group-active/handle:bg-ring" />
    </div>
  );
}
