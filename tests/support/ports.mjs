// Ports on 127.0.0.1 for tests, the screen tour and the benchmarks.
//
// The development build's endpoints are fixed when it is built (the dev service on 8787, its
// update feed on 8788). A run in a network namespace of its own (scripts/isolate.sh) has those
// ports to itself; where none could be made, a port that is taken is a fact to report plainly:
// which process holds it, and how to free it.
//
//   node tests/support/ports.mjs require PORT...   exits 1, saying what holds the first taken one
//   node tests/support/ports.mjs pair              prints P, where P and P + 1 were both free
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';

/** Listens on 127.0.0.1:`port` (0: any); resolves with the server, or null when the port is taken. */
function hold(port) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', (error) => (error.code === 'EADDRINUSE' ? resolve(null) : reject(error)));
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => resolve(server));
  });
}
const release = (servers) => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));

/** A port P where P and P + 1 are both free at the same moment (for a service and its TLS port). */
export async function freePortPair() {
  for (;;) {
    const first = await hold(0);
    const { port } = first.address();
    const second = port < 65535 ? await hold(port + 1) : null;
    await release([first, second].filter(Boolean));
    if (second) return port;
  }
}

/** The listening sockets on `port` from /proc/net/tcp and tcp6: their inodes and owners' uids. */
function listeners(port) {
  const found = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue;
      const local = fields[1];
      if (Number.parseInt(local.slice(local.lastIndexOf(':') + 1), 16) !== port) continue;
      found.push({ inode: fields[9], uid: Number(fields[7]) });
    }
  }
  return found;
}

function userName(uid) {
  try {
    const entry = readFileSync('/etc/passwd', 'utf8').split('\n').map((line) => line.split(':')).find((fields) => Number(fields[2]) === uid);
    if (entry) return entry[0];
  } catch {
    // The number says enough.
  }
  return `uid ${uid}`;
}

/** The processes (this user's, or all for root) that hold one of the socket `inodes`. */
function holders(inodes) {
  const wanted = new Set(inodes.map((inode) => `socket:[${inode}]`));
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let fds;
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    const holds = fds.some((fd) => {
      try {
        return wanted.has(readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        return false;
      }
    });
    if (!holds) continue;
    let command = '';
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
    } catch {
      // Ended meanwhile.
    }
    found.push({ pid: Number(pid), command: command.length > 300 ? `${command.slice(0, 300)}…` : command });
  }
  return found;
}

/** Says who holds 127.0.0.1:`port`, as far as this user may see it. */
export function describeHolder(port) {
  const sockets = listeners(port);
  const processes = holders(sockets.map((socket) => socket.inode));
  if (processes.length > 0) return processes.map(({ pid, command }) => `process ${pid} (${command || 'its command line is gone'})`).join(', ');
  if (sockets.length > 0) return `a process of ${[...new Set(sockets.map((socket) => userName(socket.uid)))].join(', ')} that this user cannot see`;
  return 'a process that has just ended, or that this user cannot see';
}

/** Why a fixed port was not this run's own: no namespace, and the reason scripts/isolate.sh gave. */
function noNamespace() {
  const reason = process.env.VANTORELLE_OWN_NETWORK_REASON;
  const how = process.env.VANTORELLE_OWN_NETWORK ? 'no network namespace could be made for this run' : 'this run is not in a network namespace of its own (scripts/isolate.sh makes one)';
  return reason ? `${how} (${reason})` : how;
}

/**
 * Fails with a plain message when one of `ports` on 127.0.0.1 is taken: which process holds it and
 * how to free it. Inside a namespace of this run's own nothing else can hold them.
 */
export async function requireFreePorts(ports) {
  if (process.env.VANTORELLE_OWN_NETWORK === 'namespace') return;
  for (const port of ports) {
    const server = await hold(port);
    if (server) {
      await release([server]);
      continue;
    }
    const holder = describeHolder(port);
    throw new Error(`127.0.0.1:${port} is taken by ${holder}, and ${noNamespace()}. `
      + `The development build's endpoints are fixed at 127.0.0.1:8787 and 8788, so this run needs the port: `
      + 'end that process (a dev service that scripts/run.sh started ends with the app; one started by hand with '
      + 'scripts/dev-service.sh ends with kill and the process id it printed), or run where user namespaces are allowed '
      + '(README.md, "Tests beside a running dev service").');
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, ...args] = process.argv.slice(2);
  if (command === 'pair') {
    console.log(await freePortPair());
  } else if (command === 'require' && args.length > 0 && args.every((arg) => /^\d+$/.test(arg))) {
    try {
      await requireFreePorts(args.map(Number));
    } catch (error) {
      console.error(error.message);
      process.exit(1);
    }
  } else {
    console.error('usage: node tests/support/ports.mjs require PORT... | pair');
    process.exit(2);
  }
}
