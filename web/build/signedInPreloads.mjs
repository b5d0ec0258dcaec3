// The chunks a signed-in start draws its first screen with (the task list and the chat around it),
// named in index.html for public/boot.js: when the host says a user is signed in, it asks the web
// view to load them with the document, beside the page's own code, instead of one after another as
// the imports reach them. A signed-out start loads none of them.
import { resolve } from 'node:path';

export const META_NAME = 'vantorelle-signed-in-chunks';

/** The page's modules that a signed-in start imports before its task list is drawn. */
export const SIGNED_IN_MODULES = [
  'app/page.tsx',
  'shell/auth/profile.ts',
  'shell/layout/SignedIn.tsx',
  'shell/layout/AppLayout.tsx',
  'shell/tasks/poller.ts',
  'app/routes.tsx',
  'app/chatScreen.tsx',
];

/**
 * The chunks of `modules` and every chunk they import statically, less what the entry already
 * loads, as file names of the bundle ({ type: 'chunk', isEntry, facadeModuleId, imports }).
 * Throws when a module has no chunk of its own: a list that no longer matches the page.
 */
export function signedInChunks(bundle, root, modules = SIGNED_IN_MODULES) {
  const chunks = Object.entries(bundle).filter(([, output]) => output.type === 'chunk');
  const graph = (starts) => {
    const seen = new Set();
    const visit = (name) => {
      if (seen.has(name) || !bundle[name]) return;
      seen.add(name);
      for (const imported of bundle[name].imports ?? []) visit(imported);
    };
    starts.forEach(visit);
    return seen;
  };
  const entry = graph(chunks.filter(([, chunk]) => chunk.isEntry).map(([name]) => name));
  const starts = modules.map((module) => {
    const id = resolve(root, module);
    const found = chunks.find(([, chunk]) => chunk.facadeModuleId && resolve(chunk.facadeModuleId) === id);
    if (!found) throw new Error(`signed-in preloads: ${module} has no chunk of its own in the build`);
    return found[0];
  });
  return [...graph(starts)].filter((name) => !entry.has(name));
}

const BOOT_SCRIPT = '<script src="/boot.js"></script>';

/** The index.html with a <meta> naming `files` just before boot.js, which reads it. */
export function withSignedInChunks(html, files) {
  if (!html.includes(BOOT_SCRIPT)) throw new Error(`index.html has no ${BOOT_SCRIPT} to name the signed-in chunks for`);
  return html.replace(BOOT_SCRIPT, `<meta name="${META_NAME}" content="${files.join(' ')}" />\n    ${BOOT_SCRIPT}`);
}

/** Vite plugin: the signed-in chunks in a <meta> of the root index.html, just before boot.js. */
export function signedInPreloads() {
  let root = '';
  return {
    name: 'signed-in-preloads',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        if (context.path !== '/index.html' || !context.bundle) return html;
        return withSignedInChunks(html, signedInChunks(context.bundle, root).map((name) => `/${name}`));
      },
    },
  };
}
