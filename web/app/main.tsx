// The page's entry. The bridge starts first, with the document, so the page's fetch reaches the
// host from the moment the document is parsed. index.html already holds the sign-in gate's first
// screen (the sign-in screen, or "Checking authentication…"), styled by the stylesheet below; the
// rest of the page's code (./page) draws the same screen in its place (build/bootScreens.mjs).
import '../shell/start';
import '../shell/ui/theme.css';

const FAILED = 'Something went wrong. Please refresh the page.';

function start(): void {
  import('./page').catch((failure: unknown) => {
    console.error('The page could not be loaded', failure);
    const root = document.getElementById('root');
    if (root) root.textContent = FAILED;
  });
}

let started = false;
const startOnce = () => {
  if (started) return;
  started = true;
  start();
};
// The sign-in screen is all a signed-out start shows: the page's code waits for its first frame (a
// frame's callbacks run before its paint, a task queued from one after it). A signed-in start waits
// for its task list, which the page's code fetches: that starts at once.
if (document.documentElement.getAttribute('data-first-screen') !== 'sign-in' || document.visibilityState === 'hidden') {
  startOnce();
} else {
  requestAnimationFrame(() => setTimeout(startOnce, 0));
  // A window that draws no frames starts all the same.
  setTimeout(startOnce, 100);
}
