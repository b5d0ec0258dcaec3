// Text put into the prompt box from elsewhere on the page (the diff view's review comments), as
// one page event, so the two features need not know each other.

import { prefillComposerEvent } from './pageEvents';

/** Sends `text` to the prompt box that is shown. */
export function prefillComposer(text: string): void {
  prefillComposerEvent.emit(text);
}

/** Calls `handler` with each non-empty text sent to the prompt box (a text, or `{ text }`); returns the unsubscribe. */
export function onPrefillComposer(handler: (text: string) => void): () => void {
  return prefillComposerEvent.on(handler);
}
