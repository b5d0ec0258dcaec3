// A line port to the real local runtime executable, doing what the host does
// between the page and the runtime: it starts `vantorelle-runtime agent serve
// --stdio`, completes the "open" message with the gateway, platform and store,
// answers the runtime's token requests, relays every other line both ways and
// reports the end of the runtime's output as {"t":"exit"}.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const RUNTIME_EXE = process.env.VANTORELLE_RUNTIME ?? join(repo, 'build', 'dev', 'vantorelle-runtime');

export const runtimeBuilt = () => existsSync(RUNTIME_EXE);

/** A runtime host for tests: each openPort() starts one runtime process. */
export function createRuntimeBridge({ gatewayUrl, token = 'test-token' }) {
  const home = mkdtempSync(join(tmpdir(), 'vantorelle-bridge-'));
  const store = join(home, 'agent.db');
  const children = new Set();

  function openPort() {
    const child = spawn(RUNTIME_EXE, ['agent', 'serve', '--stdio'], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, VANTORELLE_GATEWAY_URL: gatewayUrl, HOME: home },
    });
    children.add(child);
    const lines = new Set();
    const errors = new Set();
    let stderr = '';
    let closed = false;
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
    child.stdin.on('error', () => {});
    const write = (message) => {
      if (!child.stdin.destroyed) child.stdin.write(`${JSON.stringify(message)}\n`);
    };
    createInterface({ input: child.stdout }).on('line', (line) => {
      let message;
      try { message = JSON.parse(line); } catch { message = null; }
      if (message?.t === 'host.token-request') {
        write({ id: message.id, t: 'host.token', token });
        return;
      }
      for (const listener of [...lines]) listener(line);
    });
    child.stdout.on('end', () => {
      children.delete(child);
      for (const listener of [...lines]) listener('{"t":"exit"}');
    });
    child.once('error', (error) => { for (const listener of [...errors]) listener(error); });
    return {
      pid: child.pid,
      get stderr() { return stderr; },
      send(line) {
        if (closed) {
          for (const listener of [...errors]) listener(new Error('The local runtime port is closed'));
          return;
        }
        const message = JSON.parse(line);
        if (message.t === 'open') {
          message.init = { ...message.init, local: { ...message.init.local, gatewayUrl, platform: 'Desktop', store: { kind: 'sqlite', path: store } } };
        }
        write(message);
      },
      onLine(listener) { lines.add(listener); return () => lines.delete(listener); },
      onError(listener) { errors.add(listener); return () => errors.delete(listener); },
      close() {
        if (closed) return;
        closed = true;
        child.stdin.end();
        child.kill('SIGKILL');
      },
      /** Kills the process, as a crash would; resolves once the port has told of its end. */
      kill() {
        child.kill('SIGKILL');
        if (child.stdout.readableEnded) return Promise.resolve();
        return new Promise((resolve) => child.stdout.once('end', resolve));
      },
    };
  }

  return {
    openPort,
    home,
    async dispose() {
      for (const child of children) child.kill('SIGKILL');
      await new Promise((resolve) => setTimeout(resolve, 50));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** A new folder holding `files` (name → text), and its removal. */
export function makeFolder(files = {}) {
  const path = mkdtempSync(join(tmpdir(), 'vantorelle-local-task-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(path, name), text);
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}
