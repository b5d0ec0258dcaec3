// The web deployment's header file: `_headers` at the site root, the format static hosts read
// (a path pattern, then its headers indented below it). It gives a web deployment the page's own
// security headers, from the hosting manifest's release policy (manifest/app.json with the
// values of manifest/deployment.json). The desktop host embeds the file like any other and does
// not apply it: it sends its own policy, with the scripts' hashes, with every page.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const manifestDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'manifest');

/** The release content security policy of the manifest, as one header value. */
export function releasePolicy(app = readJson('app.json'), deployment = readJson('deployment.json')) {
  const fill = (text) =>
    text.replace(/\$\{(\w+)\}/g, (_, name) => {
      const value = deployment[name];
      if (typeof value !== 'string') throw new Error(`manifest/app.json uses \${${name}}, which manifest/deployment.json does not define`);
      return value;
    });
  return app.csp.map(({ name, sources }) => `${name} ${sources.map(fill).join(' ')}`).join('; ');
}

/** The text of `_headers`: every path of the site gets the policy and no content sniffing. */
export function headersFile(policy = releasePolicy()) {
  return ['/*', `  Content-Security-Policy: ${policy}`, '  X-Content-Type-Options: nosniff', ''].join('\n');
}

/** Emits `_headers` into the build output. */
export function deploymentHeaders() {
  return {
    name: 'deployment-headers',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: '_headers', source: headersFile() });
    },
  };
}

function readJson(name) {
  return JSON.parse(readFileSync(join(manifestDir, name), 'utf8'));
}
