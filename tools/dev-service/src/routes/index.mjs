// The product routes of each screen live in a module of their own here. A
// module exports `handle(ctx, req, res, path, url)`, which answers the request
// and returns true when the path is one of its routes, and false otherwise.
// `ctx` holds the service's `state`, its `identity` and `info`. A module may
// also export `handleTest(ctx, req, res, sub, url)` for control routes under
// /_test/ (`sub` is the path after "/_test"), and `reset(ctx)`, run by
// POST /_test/reset.
//
// Add a module by importing it and listing it below.

import * as configuration from './configuration.mjs';

export const featureRoutes = [configuration];
