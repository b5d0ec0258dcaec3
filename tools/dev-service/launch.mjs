// Starts server.mjs as a child process and waits for its ready line: the one way tests, the
// screen tour and the benchmarks start the dev service.

import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SERVER = join(dirname(fileURLToPath(import.meta.url)), 'server.mjs');

// A first start on a cold machine loads the identity provider's modules from disk and makes a
// certificate authority; a busy machine may take long for that. This is a guard against a hang.
export const READY_MS = 120_000;

/**
 * Spawns the service with `args`; resolves with { child, info, stderr } once it prints
 * "DEV_SERVICE_READY {...}". A service that exits first, or is not ready in `readyMs`, is killed
 * and the promise fails with what it printed on standard error.
 */
export async function launchDevService(args = [], { readyMs = READY_MS, spawnOptions = {} } = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'pipe'], ...spawnOptions });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      // Left running, a service that never got ready would keep the caller waiting forever.
      child.kill('SIGKILL');
      reject(new Error(`the dev service printed no ready line in ${readyMs / 1000} s; its standard error: ${stderr || '(nothing)'}`));
    }, readyMs);
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^DEV_SERVICE_READY (\{.*\})$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      resolve(JSON.parse(match[1]));
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the dev service exited with ${code ?? signal} before it was ready; its standard error: ${stderr || '(nothing)'}`));
    });
  });
  return { child, info, stderr: () => stderr };
}
