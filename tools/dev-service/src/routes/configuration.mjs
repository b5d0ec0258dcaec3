// The configuration screens' routes: integrations (connections, installs,
// repositories), environments (builds, secrets, teams), automations and
// plugins, each in its own module, with /_test/<feature> controls.

import * as automations from './automations.mjs';
import * as environments from './environments.mjs';
import * as integrations from './integrations.mjs';
import * as plugins from './plugins.mjs';

const modules = [integrations, environments, automations, plugins];

export const faultTargets = modules.flatMap((module) => module.faultTargets);

export async function handle(ctx, req, res, path, url) {
  if (path.startsWith('/_test/')) {
    const sub = path.slice('/_test'.length);
    for (const module of modules) if (await module.handleTest(ctx, req, res, sub, url)) return true;
    return false;
  }
  for (const module of modules) if (await module.handle(ctx, req, res, path, url)) return true;
  return false;
}
