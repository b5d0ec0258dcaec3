// Making the identity provider's signing key. Exporting the key object that Node's generation
// made could deadlock the main thread when a garbage collection during the export freed the
// generation's job: the service then hung before its ready line, now and then, on a busy
// machine. The keys are made here many times under allocation pressure, in a child process,
// since a deadlocked main thread cannot be timed out from within.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { deadline } from '../../../tests/support/wait.mjs';

const identity = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'identity.mjs');

test('signing keys are made without deadlocking under garbage collection', async () => {
  const script = `
    const { signingKey } = await import(${JSON.stringify(identity)});
    const junk = [];
    for (let i = 0; i < 400; i++) {
      const key = signingKey(1024);
      if (key.kty !== 'RSA' || !key.d || key.alg !== 'RS256') throw new Error('not a private RS256 key');
      for (let j = 0; j < 2000; j++) junk.push('x'.repeat(100) + j);
      if (junk.length > 200000) junk.length = 0;
    }
    console.log('made 400 keys');
  `;
  const child = spawn(process.execPath, ['--max-semi-space-size=1', '--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const code = await deadline(new Promise((resolve) => child.once('exit', resolve)), 'making 400 signing keys', { seen: () => output })
    .finally(() => child.kill('SIGKILL'));
  assert.equal(code, 0, output);
  assert.match(output, /made 400 keys/);
});
