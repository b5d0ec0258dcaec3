// Injected faults: how one request of a fault target is answered instead of
// normally. Shared by the service's own routes and the feature route modules.

import http2 from 'node:http2';
import { readBody, sendJson, sleep } from './http-util.mjs';

function defaultFaultBody(target, status) {
  if (target === 'token' && status === 400) {
    return { error: 'invalid_grant', error_description: 'injected fault' };
  }
  if (target === 'token' && status === 401) {
    return { error: 'invalid_client', error_description: 'injected fault' };
  }
  if (status >= 200 && status < 300) return {};
  return { error: 'server_error', error_description: `injected fault (${status})` };
}

function dropConnection(req, res) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.destroy();
  res.destroy?.();
}

/**
 * Applies `fault` to the request. Returns true when the request was answered
 * (or deliberately left unanswered), false when it should go on normally.
 */
export async function applyFault(target, fault, req, res) {
  if (fault.delayMs > 0 && !(await sleep(fault.delayMs, res))) return true;
  switch (fault.kind) {
    case 'slow':
      return false;
    case 'hang':
      return true;
    case 'drop':
      dropConnection(req, res);
      return true;
    case 'malformed': {
      await readBody(req, 0).catch(() => {});
      const body = typeof fault.body === 'string' ? fault.body : '{"access_token": "unterminated';
      res.writeHead(200, { 'content-type': fault.contentType ?? 'application/json', 'cache-control': 'no-store' });
      res.end(body);
      return true;
    }
    case 'status': {
      await readBody(req, 0).catch(() => {});
      const body = fault.body ?? defaultFaultBody(target, fault.status);
      if (typeof body === 'string') {
        res.writeHead(fault.status, { 'content-type': fault.contentType ?? 'text/plain; charset=utf-8' });
        res.end(body);
      } else {
        sendJson(res, fault.status, body);
      }
      return true;
    }
    default:
      return false;
  }
}

