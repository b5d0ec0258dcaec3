// The configuration screens' routes: integrations (connections, installs,
// repositories), environments (builds, secrets, teams), automations and
// plugins, each in its own module.

import * as automations from './automations.mjs';
import * as environments from './environments.mjs';
import * as integrations from './integrations.mjs';
import * as plugins from './plugins.mjs';

const modules = [integrations, environments, automations, plugins];

export async function handle(ctx, req, res, path, url) {
  for (const module of modules) if (await module.handle(ctx, req, res, path, url)) return true;
  return false;
}

export async function handleTest(ctx, req, res, sub, url) {
  for (const module of modules) if (module.handleTest && (await module.handleTest(ctx, req, res, sub, url))) return true;
  return false;
}

export function reset(ctx) {
  for (const module of modules) module.reset?.(ctx);
}
