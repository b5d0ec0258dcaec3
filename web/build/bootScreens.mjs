// Puts the sign-in gate's first screens into the page's index.html at build time, rendered by the
// page's own components (shell/auth/bootScreens.tsx): the window shows the sign-in screen, or
// "Checking authentication…", as soon as its document is parsed, instead of an empty frame while
// the page's script loads (public/boot.js picks the one the host's sign-in status calls for).
import { createServer } from 'vite';

const ROOT = '<div id="root"></div>';

/** The index.html of the page with `markup` inside its #root; throws when there is no empty #root. */
export function withBootScreens(html, markup) {
  if (!html.includes(ROOT)) throw new Error(`index.html has no empty ${ROOT} to put the first screens in`);
  // A replacement function: a "$" in the screens' text stays text instead of naming a match.
  return html.replace(ROOT, () => `<div id="root">${markup}</div>`);
}

/** Vite plugin: the first screens in the root index.html of a build (the test harnesses' pages draw none). */
export function bootScreens() {
  let root = '';
  return {
    name: 'boot-screens',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    async transformIndexHtml(html, context) {
      if (context.path !== '/index.html') return html;
      // The page's modules, run in Node by Vite's own module runner, without the page's plugins.
      const server = await createServer({
        root,
        configFile: false,
        appType: 'custom',
        logLevel: 'error',
        server: { middlewareMode: true, hmr: false, ws: false },
        optimizeDeps: { noDiscovery: true, include: [] },
      });
      try {
        const { bootScreensMarkup } = await server.ssrLoadModule('/shell/auth/bootScreens.tsx');
        return withBootScreens(html, bootScreensMarkup());
      } finally {
        await server.close();
      }
    },
  };
}
