// The product routes of each screen live in a module of their own here. A
// module exports `handle(ctx, req, res, path, url)`, which answers the request
// and returns true when the path is one of its routes, and false otherwise.
// `ctx` holds the service's `state`, its `identity` and `info`, and
// `fault(target, req, res)`, which applies an injected fault and tells whether
// it answered the request. A module may export `faultTargets`, the names its
// faults are set under with POST /_test/faults. Modules run before the
// service's own /_test/ routes, so they may add /_test/<feature>/ controls.
//
// A module may also export `upgrade(ctx, req, socket, head, path, url)`, which
// takes a WebSocket upgrade and returns true, or returns false.
//
// Add a module by importing it and listing it below.

import * as agent from './agent.mjs';
import * as background from './background.mjs';
import * as composer from './composer.mjs';
import * as configuration from './configuration.mjs';
import * as mcpOAuth from './mcp-oauth.mjs';
import * as screens from './screens.mjs';
import * as session from './session.mjs';
import * as shell from './shell.mjs';
import * as terminals from './terminals.mjs';
import * as updates from './updates.mjs';
import { workspaceRoutes } from './workspace.mjs';

// The cloud workspace's thread routes (…/workspace/ide-session, and …/changes and …/pull-request
// of a task whose workspace is open), a thread's background routes (…/tasks, …/background) and the
// agent's run routes come before the shell's thread routes, which answer every other path below a
// thread; the workspace checks ticket requests before the terminals module issues the tickets.
export const featureRoutes = [updates, workspaceRoutes, background, agent, shell, terminals, screens, session, configuration, composer, mcpOAuth];
