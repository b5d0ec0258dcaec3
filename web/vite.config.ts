import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The page is served by the host from vantorelle://localhost/ under a CSP with
// script-src 'self' and no 'unsafe-inline': the built index.html may reference
// only external module scripts, and nothing may rely on eval.
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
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
    include: ['{src,framework,shell,agent,workspace,configuration,app}/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
