// An MCP server (streamable HTTP, JSON answers) that signs in with OAuth on the dev identity
// provider, the way MCP clients find and use it:
//
//   POST /mcp/oauth                                   MCP; 401 with WWW-Authenticate naming the
//                                                     resource metadata unless the bearer token
//                                                     is one the provider issued for this server
//   GET  /.well-known/oauth-protected-resource/mcp/oauth
//                                                     { resource, authorization_servers, scopes_supported }
//
// The provider (identity.mjs) offers dynamic client registration and issues tokens for this
// resource with the scope "mcp.tools"; /oidc/.well-known/openid-configuration is its metadata.

import { randomUUID } from 'node:crypto';
import { answer } from '../../mcp/tools.mjs';
import { MCP_OAUTH_PATH, MCP_SCOPE, MOUNT } from '../identity.mjs';
import { bearerToken, readBody, sendJson } from '../http-util.mjs';

const METADATA = `/.well-known/oauth-protected-resource${MCP_OAUTH_PATH}`;

const originOf = (ctx) => ctx.info.serverUrl.replace(/\/$/, '');

export async function handle(ctx, req, res, path) {
  if (path === METADATA && req.method === 'GET') {
    const origin = originOf(ctx);
    sendJson(res, 200, {
      resource: `${origin}${MCP_OAUTH_PATH}`,
      authorization_servers: [`${origin}${MOUNT}`],
      scopes_supported: [MCP_SCOPE, 'offline_access'],
      bearer_methods_supported: ['header'],
    });
    return true;
  }
  if (path !== MCP_OAUTH_PATH) return false;
  if (req.method === 'DELETE') {
    res.writeHead(204).end();
    return true;
  }
  if (req.method !== 'POST') {
    res.writeHead(405, { Allow: 'POST, DELETE' }).end();
    return true;
  }
  const resource = `${originOf(ctx)}${MCP_OAUTH_PATH}`;
  const token = await ctx.identity.findAccessToken(bearerToken(req));
  if (!token || token.aud !== resource) {
    await readBody(req, 0);
    const challenge = `Bearer resource_metadata="${originOf(ctx)}${METADATA}", scope="${MCP_SCOPE}"`;
    res.writeHead(401, { 'WWW-Authenticate': token ? `${challenge}, error="invalid_token"` : challenge }).end();
    return true;
  }
  const body = await readBody(req, 1024 * 1024);
  let message;
  try {
    message = JSON.parse(body.bytes.toString('utf8'));
  } catch {
    res.writeHead(400).end();
    return true;
  }
  const reply = answer(message, 'dev-oauth');
  const headers = message?.method === 'initialize' ? { 'Mcp-Session-Id': randomUUID() } : {};
  if (reply === null) res.writeHead(202, headers).end();
  else sendJson(res, 200, reply, headers);
  return true;
}
