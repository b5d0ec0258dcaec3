// The local task of the screen tour: a real git repository in the folder the screens host links
// at start-up, and a task of the local runtime in it whose agent (the dev service's scripted model)
// has already edited README.md, so the Files and Changes tabs show a real workspace and a real
// diff. The page script asks for outside changes with "workspace" events; `onWorkspaceEvent`
// carries them out and checks what the host saved.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { deadline, until } from '../../tests/support/wait.mjs';

const IDENTIFIER = 'com.merrowfeld.vantorelle';

const FILES = {
  'README.md': '# Billing webhooks\n\nReceives the payment provider\'s events and updates invoices.\n',
  'package.json': '{\n  "name": "billing-webhooks",\n  "version": "2.3.0",\n  "type": "module",\n  "scripts": { "test": "node --test" }\n}\n',
  'src/server.ts': "import { createServer } from 'node:http';\nimport { handleEvent } from './events';\n\nconst server = createServer(async (req, res) => {\n  if (req.method !== 'POST') {\n    res.writeHead(405).end();\n    return;\n  }\n  const body = await new Response(req as never).json();\n  await handleEvent(body);\n  res.writeHead(204).end();\n});\n\nserver.listen(Number(process.env.PORT ?? 8080));\n",
  'src/events.ts': "export interface ProviderEvent {\n  id: string;\n  type: 'invoice.paid' | 'invoice.failed';\n  invoiceId: string;\n}\n\nexport async function handleEvent(event: ProviderEvent): Promise<void> {\n  switch (event.type) {\n    case 'invoice.paid':\n      console.log(`paid ${event.invoiceId}`);\n      return;\n    case 'invoice.failed':\n      console.warn(`failed ${event.invoiceId}`);\n      return;\n  }\n}\n",
  'src/retry.ts': 'export async function withRetry<T>(run: () => Promise<T>, attempts = 3): Promise<T> {\n  let last: unknown;\n  for (let i = 0; i < attempts; i += 1) {\n    try {\n      return await run();\n    } catch (error) {\n      last = error;\n    }\n  }\n  throw last;\n}\n',
  'test/events.test.ts': "import { test } from 'node:test';\nimport { handleEvent } from '../src/events';\n\ntest('a paid invoice is handled', async () => {\n  await handleEvent({ id: 'e1', type: 'invoice.paid', invoiceId: 'inv_1' });\n});\n",
  '.gitignore': 'node_modules/\ndist/\n',
};

// The folders prepared by this process: the build fixed their path, so a run leaves nothing there.
const prepared = new Set();

/** Removes the folders this process prepared (call it once the host and runtime have ended). */
export function removeWorkspaces() {
  for (const folder of prepared) {
    prepared.delete(folder);
    try {
      rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.error(`left ${folder} behind: ${error.message}`);
    }
  }
}

/** Where the screens host links its folder and finds the runtime. */
export function workspacePaths(bin) {
  // The build tree is the nearest folder above the host that has a CMake cache.
  let buildDir = dirname(bin);
  while (!existsSync(join(buildDir, 'CMakeCache.txt')) && dirname(buildDir) !== buildDir) buildDir = dirname(buildDir);
  const runtime = [join(dirname(bin), 'vantorelle-runtime'), join(buildDir, 'vantorelle-runtime')].find((p) => existsSync(p)) ?? null;
  return { folder: join(buildDir, 'e2e-screens-workspace'), runtime };
}

function git(folder, ...args) {
  const run = spawnSync('git', ['-c', 'user.email=dev@vantorelle.example', '-c', 'user.name=Dev', '-c', 'init.defaultBranch=main', ...args], { cwd: folder, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`git ${args.join(' ')}: ${run.stderr}`);
}

/** One runtime process, spoken to over its line protocol as the host relays it. */
function runtimeClient(runtime, env) {
  const child = spawn(runtime, ['agent', 'serve', '--stdio'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const waiting = new Map();
  let ready;
  const isReady = new Promise((resolve) => { ready = resolve; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.t === 'ready') ready();
    else if (message.t === 'host.token-request') child.stdin.write(`${JSON.stringify({ t: 'host.token', id: message.id, token: 'screens' })}\n`);
    else if (waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  // One exit listener fails every request still waiting (one per request would pile up).
  const failing = new Map();
  child.once('exit', (code) => {
    for (const reject of failing.values()) reject(new Error(`the runtime exited with ${code}: ${stderr}`));
    failing.clear();
  });
  let nextId = 1;
  const send = async (message) => {
    await deadline(isReady, "the runtime's ready line", { seen: () => stderr || '(nothing on standard error)' });
    const id = nextId++;
    const answer = new Promise((resolve, reject) => {
      waiting.set(id, (reply) => {
        failing.delete(id);
        resolve(reply);
      });
      failing.set(id, reject);
    });
    child.stdin.write(`${JSON.stringify({ ...message, id })}\n`);
    const reply = await answer;
    if (reply.t === 'error') throw new Error(`${message.method ?? message.t}: ${JSON.stringify(reply.error)}`);
    return reply.value;
  };
  return { send, stop: () => { child.stdin.end(); child.kill('SIGTERM'); } };
}

/**
 * Lays out the repository, then has the local runtime create a task in it and run the scripted
 * edit of README.md, all before the host starts. Resolves with the task's id.
 */
export async function prepareWorkspace({ bin, home, gatewayUrl }) {
  const { folder, runtime } = workspacePaths(bin);
  if (!runtime) throw new Error('the local runtime is not built next to the screens host');
  prepared.add(folder);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  for (const [name, text] of Object.entries(FILES)) {
    mkdirSync(dirname(join(folder, name)), { recursive: true });
    writeFileSync(join(folder, name), text);
  }
  git(folder, 'init', '-q');
  git(folder, 'add', '-A');
  git(folder, 'commit', '-qm', 'Billing webhooks');
  // The agent's branch of work so far, uncommitted: a retry around the handler.
  writeFileSync(join(folder, 'src/server.ts'), FILES['src/server.ts'].replace("import { handleEvent } from './events';\n", "import { handleEvent } from './events';\nimport { withRetry } from './retry';\n").replace('  await handleEvent(body);\n', '  await withRetry(() => handleEvent(body));\n'));

  const local = join(home, 'data', IDENTIFIER, 'local');
  mkdirSync(join(local, 'library'), { recursive: true, mode: 0o700 });
  const client = runtimeClient(runtime, { ...process.env, HOME: home });
  try {
    const opened = await client.send({
      t: 'open',
      init: { local: { cwd: folder, gatewayUrl, platform: 'Desktop', store: { kind: 'sqlite', path: join(local, 'agent.db') } }, mcpServers: {} },
    });
    const call = (method, ...args) => client.send({ t: 'call', handle: opened.handle, method, args });
    const thread = await call('createThread', { workspace: { cwd: folder } });
    await call('updateThread', thread.id, { title: 'Retry failed webhook deliveries' });
    await call('startRun', thread.id, { text: 'SCRIPT:edit-readme', hitl: 'never' });
    await until(async () => (await call('getThread', thread.id)).status !== 'busy', 'the scripted edit to finish', { every: 200 });
    if (!readFileSync(join(folder, 'README.md'), 'utf8').includes('Edited by the scripted model.')) {
      throw new Error('the agent did not edit README.md');
    }
    return thread.id;
  } finally {
    client.stop();
  }
}

/** Carries out a "workspace" event of the page script. */
export function onWorkspaceEvent(event, bin) {
  const { folder } = workspacePaths(bin);
  const file = join(folder, event.name);
  if (event.action === 'expect-saved') {
    const text = readFileSync(file, 'utf8');
    if (!text.includes(event.contains)) throw new Error(`${event.name} was not saved through the host: ${JSON.stringify(text)}`);
    return;
  }
  if (event.action === 'write') {
    writeFileSync(file, event.text);
    return;
  }
  throw new Error(`unknown workspace event ${event.action}`);
}
