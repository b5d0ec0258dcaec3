// The product routes of each screen live in a module of their own here. A
// module exports `handle(ctx, req, res, path, url)`, which answers the request
// and returns true when the path is one of its routes, and false otherwise.
// `ctx` holds the service's `state`, its `identity` and `info`.
//
// Add a module by importing it and listing it below.

import * as updates from './updates.mjs';

export const featureRoutes = [updates];
