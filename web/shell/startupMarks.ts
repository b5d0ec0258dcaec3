// Named moments of the page's start-up, as performance marks: each is set once per document,
// the first time it happens. The start-up bench reads them beside its own figures.
export type StartupMark =
  | 'main-started'
  | 'render-called'
  | 'session-asked'
  | 'session-answered'
  | 'profile-loaded'
  | 'task-list-requested'
  | 'task-list-answered';

const PREFIX = 'vantorelle:';

export function markStartup(name: StartupMark): void {
  const full = PREFIX + name;
  if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  if (performance.getEntriesByName(full, 'mark').length > 0) return;
  performance.mark(full);
}
