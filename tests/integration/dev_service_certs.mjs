// The dev service makes a folder for its test certificates when it is given none, and removes it
// when it ends: stopped by a signal, by the end of its standard input, closed in process, or in a
// process that exits without closing it. A folder it was given stays the caller's.
//
//   node tests/integration/dev_service_certs.mjs

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { launchDevService } = await import(pathToFileURL(join(repo, 'tools', 'dev-service', 'launch.mjs')).href);
const appModule = pathToFileURL(join(repo, 'tools', 'dev-service', 'src', 'app.mjs')).href;

const scratch = realpathSync(mkdtempSync(join(tmpdir(), 'vantorelle-certs-test-')));
const certsLeft = () => readdirSync(scratch).filter((name) => name.startsWith('vantorelle-dev-certs-'));
const env = { ...process.env, TMPDIR: scratch };

async function launched(args) {
  const service = await launchDevService(['--port', '0', '--tls-port', '0', ...args], { spawnOptions: { env } });
  const exited = new Promise((resolve) => service.child.once('exit', resolve));
  return { ...service, exited };
}

try {
  // Stopped by a signal, and by the end of its standard input.
  for (const how of ['SIGTERM', 'stdin']) {
    const { child, info, exited } = await launched(how === 'stdin' ? ['--exit-with-stdin'] : []);
    assert.ok(info.caFile.startsWith(`${scratch}/vantorelle-dev-certs-`), info.caFile);
    assert.ok(existsSync(info.caFile), `${how}: the CA file is there while the service runs`);
    if (how === 'stdin') child.stdin.end();
    else child.kill('SIGTERM');
    await exited;
    assert.deepEqual(certsLeft(), [], `${how}: the certificate folder is removed when the service ends`);
  }

  // A folder it was given is the caller's and stays.
  const given = join(scratch, 'given');
  mkdirSync(given);
  {
    const { child, info, exited } = await launched(['--certs', given]);
    assert.equal(info.caFile, join(given, 'ca.pem'));
    child.kill('SIGTERM');
    await exited;
    assert.ok(existsSync(join(given, 'ca.pem')), 'a given certificate folder is kept');
  }

  // In process: closing the service removes its folder; a process that exits without closing one
  // removes it too.
  const script = `
    const { existsSync, readdirSync } = await import('node:fs');
    const { startDevService } = await import(${JSON.stringify(appModule)});
    const made = () => readdirSync(${JSON.stringify(scratch)}).filter((n) => n.startsWith('vantorelle-dev-certs-'));
    const closed = await startDevService({ port: 0, tlsPort: 0 });
    await closed.close();
    if (made().length !== 0) throw new Error('the folder of a closed service is still there');
    const open = await startDevService({ port: 0, tlsPort: 0 });
    if (!existsSync(open.info.caFile)) throw new Error('no CA file while the service runs');
    process.exit(0);`;
  execFileSync(process.execPath, ['--input-type=module', '-e', script], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  assert.deepEqual(certsLeft(), [], 'an exiting process removes the folders of the services it never closed');
  console.log('ok: the dev service removes the certificate folder it made, however it ends, and keeps a given one');
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
