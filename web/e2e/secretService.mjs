// A Secret Service of its own for the flows' runtimes: gnome-keyring in a private D-Bus session
// with a throw-away home, as the desktop gives the runtime, so what one runtime process keeps
// (an MCP sign-in) the next one finds. No developer keyring is touched.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { deadline } from './env.mjs';

const SESSION = [
  'set -e',
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null',
  'echo "$DBUS_SESSION_BUS_ADDRESS"',
  // Until this process's standard input closes.
  'cat >/dev/null',
].join('\n');

/** Starts the session; `address` is its bus. */
export async function startSecretService() {
  const scratch = mkdtempSync(join(tmpdir(), 'vantorelle-e2e-keyring-'));
  for (const folder of ['home', 'run']) mkdirSync(join(scratch, folder), { mode: 0o700 });
  const home = join(scratch, 'home');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_RUNTIME_DIR: join(scratch, 'run') };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', SESSION], { env, stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  /** Ends the session as its last line closes, then whatever of its group is left; removes its folder. */
  const stop = async () => {
    child.stdin.end();
    await deadline(exited, 'the keyring session to end').catch(() => {});
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // Nothing of it is left.
    }
    rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const address = await deadline(
      new Promise((resolve, reject) => {
        child.once('error', reject);
        child.once('exit', (code) => reject(new Error(`the keyring session ended (${String(code)}): are dbus-run-session and gnome-keyring-daemon installed?`)));
        createInterface({ input: child.stdout }).once('line', resolve);
      }),
      'the keyring session',
    );
    return { address, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
