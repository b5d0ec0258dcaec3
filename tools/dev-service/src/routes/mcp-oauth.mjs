// An MCP server (streamable HTTP, JSON answers) that signs in with OAuth on the dev identity
// provider, the way MCP clients find and use it:
//
//   POST /mcp/oauth                                   MCP; 401 with WWW-Authenticate naming the
//                                                     resource metadata unless the bearer token
//                                                     is one the provider issued for this server
//   GET  /mcp/oauth/sse                               the same server over the older event-stream
//   POST /mcp/oauth/sse/messages?sessionId=…          transport (../../mcp/sse.mjs), same sign-in
//   GET  /.well-known/oauth-protected-resource/mcp/oauth
//                                                     { resource, authorization_servers, scopes_supported }
//   GET  /mcp/oauth/client-metadata.json              over the TLS listener only: a client metadata
//                                                     document, whose own URL is its client_id
//
// The provider (identity.mjs) offers dynamic client registration, takes that metadata document
// as a client, and issues tokens for this resource with the scope "mcp.tools";
// /oidc/.well-known/openid-configuration is its metadata.

import { randomUUID } from 'node:crypto';
import { createSseTransport } from '../../mcp/sse.mjs';
import { answer } from '../../mcp/tools.mjs';
import { MCP_CLIENT_METADATA_CALLBACK, MCP_CLIENT_METADATA_PATH, MCP_OAUTH_PATH, MCP_SCOPE, MOUNT } from '../identity.mjs';
import { bearerToken, readBody, sendJson } from '../http-util.mjs';

const METADATA = `/.well-known/oauth-protected-resource${MCP_OAUTH_PATH}`;
const SSE_PATH = `${MCP_OAUTH_PATH}/sse`;
const SSE_MESSAGES = `${SSE_PATH}/messages`;

const originOf = (ctx) => ctx.info.serverUrl.replace(/\/$/, '');

const transports = new WeakMap();
function sseOf(ctx) {
  let sse = transports.get(ctx.state);
  if (!sse) {
    sse = createSseTransport({ serverName: 'dev-oauth-sse', messagesPath: SSE_MESSAGES });
    transports.set(ctx.state, sse);
  }
  return sse;
}

function clientMetadata(ctx) {
  const clientId = `${ctx.info.tlsServerUrl.replace(/\/$/, '')}${MCP_CLIENT_METADATA_PATH}`;
  return {
    client_id: clientId,
    client_name: 'Vantorelle (dev service)',
    application_type: 'native',
    redirect_uris: [MCP_CLIENT_METADATA_CALLBACK],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'none',
  };
}

/** Whether the request carries a token the provider issued for this server; else answers 401. */
async function authorized(ctx, req, res) {
  const resource = `${originOf(ctx)}${MCP_OAUTH_PATH}`;
  const token = await ctx.identity.findAccessToken(bearerToken(req));
  if (token && token.aud === resource) return true;
  await readBody(req, 0);
  const challenge = `Bearer resource_metadata="${originOf(ctx)}${METADATA}", scope="${MCP_SCOPE}"`;
  res.writeHead(401, { 'WWW-Authenticate': token ? `${challenge}, error="invalid_token"` : challenge }).end();
  return false;
}

export async function handle(ctx, req, res, path, url) {
  if (path === MCP_CLIENT_METADATA_PATH && req.method === 'GET') {
    if (!req.socket?.encrypted) {
      sendJson(res, 404, { error: 'not_found', message: 'the client metadata document is served over https only' });
      return true;
    }
    sendJson(res, 200, clientMetadata(ctx), { 'cache-control': 'max-age=60' });
    return true;
  }
  if (path === SSE_PATH && req.method === 'GET') {
    if (await authorized(ctx, req, res)) sseOf(ctx).open(req, res);
    return true;
  }
  if (path === SSE_MESSAGES && req.method === 'POST') {
    if (await authorized(ctx, req, res)) await sseOf(ctx).post(req, res, url);
    return true;
  }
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
  if (!(await authorized(ctx, req, res))) return true;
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
