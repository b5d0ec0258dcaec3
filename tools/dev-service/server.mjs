#!/usr/bin/env node
// Starts the Vantorelle dev service on 127.0.0.1 and prints one line
//   DEV_SERVICE_READY {...}
// with its URLs once both listeners accept connections.

import { parseArgs } from 'node:util';
import { resolve } from 'node:path';
import { startDevService } from './src/app.mjs';

const usage = `usage: node server.mjs [options]
  --port <n>          HTTP/1.1 port on 127.0.0.1 (default 0: any free port)
  --tls-port <n>      HTTPS port (HTTP/2 and HTTP/1.1) on 127.0.0.1 (default 0)
  --certs <dir>       folder for the generated test CA and server certificate
                      (default: a new temporary folder); clients trust <dir>/ca.pem
  --access-ttl <s>    access token lifetime in seconds (default 3600)
  --refresh-ttl <s>   refresh token lifetime in seconds (default 1209600)
  --id-token-ttl <s>  ID token lifetime in seconds (default 3600)
  --dns-name <name>   extra DNS name for the server certificate (repeatable)
  --exit-with-stdin   stop when standard input closes (for test harnesses)
  --gateway-open      the model gateway takes any non-empty bearer token
  --verbose           log each request line (never headers or bodies) to stderr
  --help`;

function fail(message) {
  process.stderr.write(`dev-service: ${message}\n${usage}\n`);
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      port: { type: 'string' },
      'tls-port': { type: 'string' },
      certs: { type: 'string' },
      'access-ttl': { type: 'string' },
      'refresh-ttl': { type: 'string' },
      'id-token-ttl': { type: 'string' },
      'dns-name': { type: 'string', multiple: true },
      'exit-with-stdin': { type: 'boolean' },
      'gateway-open': { type: 'boolean' },
      verbose: { type: 'boolean' },
      help: { type: 'boolean' },
    },
    strict: true,
  }));
} catch (err) {
  fail(err.message);
}

if (values.help) {
  process.stdout.write(`${usage}\n`);
  process.exit(0);
}

function integer(name, { min, max }) {
  const raw = values[name];
  if (raw === undefined) return undefined;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < min || value > max) fail(`--${name} must be an integer from ${min} to ${max}`);
  return value;
}

const options = {
  port: integer('port', { min: 0, max: 65535 }),
  tlsPort: integer('tls-port', { min: 0, max: 65535 }),
  certsDir: values.certs ? resolve(values.certs) : undefined,
  accessTtl: integer('access-ttl', { min: 1, max: 365 * 24 * 3600 }),
  refreshTtl: integer('refresh-ttl', { min: 1, max: 365 * 24 * 3600 }),
  idTokenTtl: integer('id-token-ttl', { min: 1, max: 365 * 24 * 3600 }),
  dnsNames: values['dns-name'],
  gatewayOpen: values['gateway-open'] === true,
  verbose: values.verbose === true,
};

let service;
try {
  service = await startDevService(options);
} catch (err) {
  process.stderr.write(`dev-service: could not start: ${err?.message ?? err}\n`);
  process.exit(1);
}

process.stdout.write(`DEV_SERVICE_READY ${JSON.stringify(service.info)}\n`);

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  const timer = setTimeout(() => process.exit(0), 2000);
  timer.unref();
  await service.close();
  process.exit(0);
}

process.on('SIGINT', stop);
process.on('SIGTERM', stop);
if (values['exit-with-stdin']) {
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}
