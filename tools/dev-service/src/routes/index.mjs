// The product routes of each screen live in a module of their own here. A
// module exports `handle(ctx, req, res, path, url)`, which answers the request
// and returns true when the path is one of its routes, and false otherwise.
// `ctx` holds the service's `state`, its `identity` and `info`, and
// `fault(target, req, res)`, which applies an injected fault and tells whether
// it answered the request. A module may export `faultTargets`, the names its
// faults are set under with POST /_test/faults. Modules run before the
// service's own /_test/ routes, so they may add /_test/<feature>/ controls.
//
// Add a module by importing it and listing it below.

import * as agent from './agent.mjs';
import * as composer from './composer.mjs';
import * as configuration from './configuration.mjs';
import * as screens from './screens.mjs';
import * as session from './session.mjs';
import * as shell from './shell.mjs';
import * as updates from './updates.mjs';

export const featureRoutes = [agent, shell, screens, session, configuration, composer, updates];
