// Whether a screen is still the one the user looks at, for answers that come after they left it.
import { useEffect, useRef, type RefObject } from 'react';

/**
 * True while the component is on the screen, false once it has left it: a save that answers after
 * the user went elsewhere checks it before it takes them to the saved thing's page.
 */
export function useShown(): RefObject<boolean> {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}
