import { useEffect, type RefObject } from 'react';

interface Layoutable {
  layout(dimension?: { width: number; height: number }): void;
}

/**
 * Lays the editor out whenever its box changes size, one frame later: laying out inside the
 * resize observer's own callback would resize what it observes and end the loop with an error.
 */
export function useLayoutOnResize(box: RefObject<HTMLElement | null>, editor: RefObject<Layoutable | null>): void {
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        editor.current?.layout({ width: element.clientWidth, height: element.clientHeight });
      });
    });
    observer.observe(element);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [box, editor]);
}
