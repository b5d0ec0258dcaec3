// The page's initial script: the entry chunk and every chunk it imports statically, directly or
// not, counted raw (not compressed). It is what the web view must fetch, parse and run before
// the first screen can draw, so its size is held to a budget: the build fails past it, and
// bench/startup prints it. What the first screen does not draw loads with dynamic import().
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

export const INITIAL_SCRIPT_LIMIT = 400 * 1024;

/**
 * The initial script of a bundle as the bundler hands it over: a map of file name → output
 * ({ type: 'chunk', isEntry, imports, code } for scripts). Each chunk counts once, however many
 * chunks import it; dynamic imports are not followed.
 * @param {Record<string, { type: string, isEntry?: boolean, imports?: string[], code?: string }>} bundle
 * @returns {{ files: string[], raw: number }}
 */
export function initialScriptOfBundle(bundle, isStart = (chunk) => chunk.isEntry) {
  const files = [];
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    const chunk = bundle[name];
    if (!chunk || chunk.type !== 'chunk') throw new Error(`the initial script imports ${name}, which the bundle does not hold`);
    files.push(name);
    for (const imported of chunk.imports ?? []) visit(imported);
  };
  for (const [name, output] of Object.entries(bundle)) if (output.type === 'chunk' && isStart(output)) visit(name);
  const raw = files.reduce((sum, name) => sum + Buffer.byteLength(bundle[name].code ?? ''), 0);
  return { files, raw };
}

/** The message of a build that is past the budget, or null. */
export function initialScriptOverBudget({ files, raw }, limit = INITIAL_SCRIPT_LIMIT) {
  if (raw <= limit) return null;
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  return `the page's initial script is ${kib(raw)}, past its budget of ${kib(limit)} (${files.join(', ')}): ` +
    'load what the first screen does not draw with a dynamic import()';
}

/** A Vite plugin that fails the build when the initial script is past `limit`. */
export function initialScriptBudget(limit = INITIAL_SCRIPT_LIMIT) {
  let pageHtml = '';
  return {
    name: 'initial-script-budget',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      pageHtml = resolve(config.root, 'index.html');
    },
    // Once the bundle is written: the chunks' code as the web view gets it (Vite rewrites the
    // preload lists of dynamic imports after the other plugins have seen the bundle).
    writeBundle(_options, bundle) {
      // The page's own entry (the root's index.html): the test harnesses build other pages from
      // this config.
      const isPage = (chunk) => chunk.isEntry && chunk.facadeModuleId && resolve(chunk.facadeModuleId) === pageHtml;
      if (!Object.values(bundle).some((output) => output.type === 'chunk' && isPage(output))) return;
      const message = initialScriptOverBudget(initialScriptOfBundle(bundle, isPage), limit);
      if (message) this.error(message);
    },
  };
}

/**
 * The initial script of a built page folder: the scripts and module preloads that index.html
 * names (Vite lists every static import of the entry there), with the folder's totals.
 */
export function initialScriptOfDist(dist) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const files = [...html.matchAll(/<(?:script[^>]*\ssrc|link[^>]*rel="modulepreload"[^>]*href)="\/([^"]+\.js)"/g)].map((m) => m[1]);
  if (files.length === 0) throw new Error(`${join(dist, 'index.html')} names no module script`);
  const bytes = Buffer.concat(files.map((file) => readFileSync(join(dist, file))));
  const all = readdirSync(join(dist, 'assets')).filter((f) => f.endsWith('.js'));
  const total = all.reduce((sum, f) => sum + statSync(join(dist, 'assets', f)).size, 0);
  return { files, raw: bytes.length, gzip: gzipSync(bytes).length, chunks: all.length, total };
}
