// Imported first by the page's entry: the bridge starts while the module graph
// evaluates, before anything renders. Without the host's configuration this
// throws and the page does not start.
import { startDesktopBridge } from './platform';

export const platform = startDesktopBridge();
