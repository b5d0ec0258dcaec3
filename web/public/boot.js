// Runs before the first paint, a classic script among the page's own files (the policy allows no
// inline script):
// - puts the stored colour theme on the root element the way the page's theme code does
//   (shell/ui/theme.tsx: the key, "dark" by default, "system" by the system's scheme), so that the
//   window never shows a frame in the other theme while the page's script loads;
// - picks the sign-in gate's first screen: index.html holds the sign-in screen and the "Checking
//   authentication" screen as the page draws them (web/build/bootScreens.mjs), and the one for the
//   sign-in status the host gave this document shows until the page draws its own in their place;
// - keeps a sign-in asked for on that first screen (a click on its button, or Enter) for the page,
//   which starts it once it has taken over (shell/auth/bootSignIn.ts);
// - for a signed-in start, asks for the chunks its task list is drawn with, beside the page's code.
(function () {
  var theme = 'dark';
  try {
    var stored = window.localStorage.getItem('merrowfeld-code-theme');
    if (stored === 'light' || stored === 'dark' || stored === 'system') theme = stored;
  } catch {
    // Storage is a preference; the default stands.
  }
  if (theme === 'system') {
    var dark = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)').matches : true;
    theme = dark ? 'dark' : 'light';
  }
  var root = document.documentElement;
  root.classList.add(theme);
  root.style.colorScheme = theme;

  // A page outside the desktop host does not start; the page a browser sign-in lands on draws no gate.
  if (!window.__VANTORELLE_CONFIG__ || window.location.pathname === '/agent/customize/connected') return;
  var status = window.__VANTORELLE_SIGN_IN__;
  var screen = typeof status === 'string' && status !== 'signed-in' ? 'sign-in' : 'checking';
  root.setAttribute('data-first-screen', screen);
  if (status === 'signed-in') {
    // The chunks the task list is drawn with load with the document (build/signedInPreloads.mjs).
    var named = document.querySelector('meta[name="vantorelle-signed-in-chunks"]');
    var files = named ? (named.getAttribute('content') || '').split(' ') : [];
    for (var i = 0; i < files.length; i++) {
      if (files[i].charAt(0) !== '/') continue;
      var link = document.createElement('link');
      link.rel = 'modulepreload';
      link.setAttribute('crossorigin', '');
      link.href = files[i];
      document.head.appendChild(link);
    }
  }
  if (screen !== 'sign-in') return;
  var signInShown = function () {
    return document.querySelector('[data-boot-screen="sign-in"]') !== null;
  };
  document.addEventListener('click', function (event) {
    var target = event.target;
    if (target && target.closest && target.closest('[data-boot-screen="sign-in"] button')) window.__vantorelleBootSignIn = true;
  }, true);
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.repeat && !event.isComposing && signInShown()) window.__vantorelleBootSignIn = true;
  }, true);
})();
