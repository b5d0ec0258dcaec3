import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { bootScreens } from './build/bootScreens.mjs';
import { deploymentHeaders } from './build/deploymentHeaders.mjs';
import { initialScriptBudget } from './build/initialScript.mjs';
import { signedInPreloads } from './build/signedInPreloads.mjs';

// KaTeX's stylesheet offers each font as woff2, woff and ttf; the web views
// read woff2, so only those are bundled into the page.
function katexWoff2Only(): Plugin {
  return {
    name: 'katex-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.woff\)\s*format\(["']woff["']\)|,\s*url\([^)]*\.ttf\)\s*format\(["']truetype["']\)/g, '');
    },
  };
}

// The page is served by the host from vantorelle://localhost/ under a CSP with
// script-src 'self' and no 'unsafe-inline': the built index.html may reference
// only external module scripts, and nothing may rely on eval.
export default defineConfig({
  base: '/',
  // The crash-report client's own debug messages (printed only with its debug option, which the
  // page never sets) stay out of the bundle.
  define: { __SENTRY_DEBUG__: 'false' },
  // The build fails when the initial script grows past its budget (build/initialScript.mjs); the
  // root index.html gets the sign-in gate's first screens (build/bootScreens.mjs) and names the
  // chunks a signed-in start preloads (build/signedInPreloads.mjs); the web deployment's header
  // file `_headers` is written beside the page (build/deploymentHeaders.mjs).
  plugins: [react(), tailwindcss(), katexWoff2Only(), initialScriptBudget(), bootScreens(), signedInPreloads(), deploymentHeaders()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The preload polyfill is injected as an inline script; the CSP would block it.
    modulePreload: { polyfill: false },
    // Keep every asset a separate file so nothing becomes a data: URL.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['{framework,client,shell,agent,workspace,configuration,app}/**/*.test.{ts,tsx}', 'build/**/*.test.mjs'],
    restoreMocks: true,
    setupFiles: ['client/testing/setup.ts', 'shell/testing/vitestSetup.ts'],
    // Budgets against hangs, not speeds: each exceeds the waits inside a test or a hook (120 s
    // each, in client/testing/setup.ts), so a wait says what it waited for before the budget
    // ends the test. A hook may start the dev service, whose first import on a cold machine is slow.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
