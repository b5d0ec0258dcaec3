// Runs before the first paint: puts the stored colour theme on the root element the way the
// page's theme code does (shell/ui/theme.tsx: the key, "dark" by default, "system" by the
// system's scheme), so that the window never shows a frame in the other theme while the page's
// script loads. A classic script among the page's own files: the policy allows no inline script.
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
})();
