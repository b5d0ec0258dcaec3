// Test certificate authority and server certificate for the HTTPS listener.
//
// Node cannot create X.509 certificates by itself, so this calls the openssl
// command line tool. Every start makes a fresh CA and a fresh server
// certificate (EC P-256, valid 30 days); clients trust `ca.pem`.

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const DEFAULT_DNS_NAMES = ['localhost', 'crash.localhost', '*.crash.localhost'];
const DEFAULT_IPS = ['127.0.0.1', '::1'];

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function serial() {
  // A positive 64-bit serial: clear the top bit.
  const bytes = randomBytes(8);
  bytes[0] &= 0x7f;
  return `0x${bytes.toString('hex')}`;
}

/**
 * Writes ca.pem, ca-key.pem, server.pem and server-key.pem into `dir`.
 * @param {string} dir
 * @param {{ dnsNames?: string[] }} [options] extra DNS names for the server certificate
 * @returns {{ dir: string, caFile: string, certFile: string, keyFile: string,
 *             ca: Buffer, cert: Buffer, key: Buffer, names: string[] }}
 */
export function generateCertificates(dir, options = {}) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const caFile = join(dir, 'ca.pem');
  const caKeyFile = join(dir, 'ca-key.pem');
  const certFile = join(dir, 'server.pem');
  const keyFile = join(dir, 'server-key.pem');
  const csrFile = join(dir, 'server.csr');
  const extFile = join(dir, 'server.ext');

  const dnsNames = [...new Set([...DEFAULT_DNS_NAMES, ...(options.dnsNames ?? [])])];
  const altNames = [
    ...dnsNames.map((name) => `DNS:${name}`),
    ...DEFAULT_IPS.map((ip) => `IP:${ip}`),
  ].join(',');

  const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

  openssl([
    'req', '-x509', ...ecKey,
    '-keyout', caKeyFile, '-out', caFile,
    '-days', '30', '-set_serial', serial(),
    '-subj', '/O=Vantorelle development/CN=Vantorelle dev-service test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-addext', 'subjectKeyIdentifier=hash',
  ], dir);

  openssl([
    'req', '-new', ...ecKey,
    '-keyout', keyFile, '-out', csrFile,
    '-subj', '/O=Vantorelle development/CN=127.0.0.1',
  ], dir);

  writeFileSync(extFile, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${altNames}`,
    'authorityKeyIdentifier=keyid',
    'subjectKeyIdentifier=hash',
    '',
  ].join('\n'));

  openssl([
    'x509', '-req', '-in', csrFile,
    '-CA', caFile, '-CAkey', caKeyFile, '-set_serial', serial(),
    '-days', '30', '-sha256', '-extfile', extFile, '-out', certFile,
  ], dir);

  rmSync(csrFile, { force: true });
  rmSync(extFile, { force: true });

  return {
    dir,
    caFile,
    certFile,
    keyFile,
    ca: readFileSync(caFile),
    cert: readFileSync(certFile),
    key: readFileSync(keyFile),
    names: [...dnsNames, ...DEFAULT_IPS],
  };
}
