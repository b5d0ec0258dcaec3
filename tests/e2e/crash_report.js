// End-to-end check of the page's crash reporting: once the real page has rendered, an error is
// thrown that nothing catches. The page's crash-report client sends it through the page's fetch
// replacement to the host's tunnel, which forwards it to the dev service; the test harness looks
// for it there and ends the host.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  function rendered() {
    var root = document.getElementById('root');
    // The page's own render, not the first screen index.html holds.
    return root && root.firstElementChild && !root.querySelector('[data-boot-screen]');
  }
  function wait() {
    if (!rendered()) return setTimeout(wait, 100);
    setTimeout(function () { throw new Error('vantorelle e2e crash report'); }, 500);
  }
  document.addEventListener('DOMContentLoaded', wait);
})();
