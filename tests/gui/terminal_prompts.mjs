// The screen tour's terminal steps in the real host under shell prompts of many lengths: the
// prompt is set in the shell's own start file (~/.bashrc after Debian's /etc/bash.bashrc, ~/.zshrc,
// the file $ENV names for dash), so each new shell starts with the prompt this driver wrote for
// it. A prompt whose last character lands in the panel's last column leaves the cursor alone on
// the next row; the steps must pass whatever the prompt looks like. The page's side is the
// "terminal-prompts" mode of tests/e2e/screens.js.
//
//   node tests/gui/terminal_prompts.mjs <screens host> [--shell /bin/bash]... [--lengths edges|all]
//
// Without --shell, each of bash, dash and zsh that is installed. "edges" (the default) are the
// lengths 1 to 3 and those around the panel's width and twice its width; "all" is every length
// from 1 to twice the width (a few minutes per shell). It takes port 8787 in a network namespace
// of its own where the system allows one (scripts/isolate.sh), so it runs beside anything else.
import { existsSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { ownNetwork, PORT, post, runPlan } from '../../scripts/screens/driver.mjs';
import { prepareWorkspace } from '../../scripts/screens/workspace.mjs';

// Port 8787 is this run's own (a network namespace of its own where the system allows one).
ownNetwork();

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    shell: { type: 'string', multiple: true },
    lengths: { type: 'string', default: 'edges' },
  },
});
if (positionals.length !== 1 || !['edges', 'all'].includes(values.lengths)) {
  console.error('usage: node tests/gui/terminal_prompts.mjs <screens host> [--shell PATH]... [--lengths edges|all]');
  process.exit(2);
}
const bin = resolve(positionals[0]);
const installed = (names) => names.find((path) => existsSync(path));
const shells = values.shell ?? [installed(['/bin/bash', '/usr/bin/bash']), installed(['/bin/dash', '/usr/bin/dash']), installed(['/usr/bin/zsh', '/bin/zsh'])].filter(Boolean);

/**
 * A prompt of `length` characters shaped like Debian's ("user@host:/path# "): letters, then "# ".
 * Nothing in it means anything to a shell's prompt expansion (no "\", "$", "%", "!" or "`").
 */
function promptOf(length) {
  const end = length >= 2 ? '# ' : '#';
  const fill = 'user@host:/a/folder/below/the/root/';
  let text = '';
  while (text.length < length - end.length) text += fill;
  return text.slice(0, length - end.length) + end;
}

/** The start files of the three shells, each reading the prompt from ~/prompt. */
function writeStartFiles(home) {
  const rc = '# Written by tests/gui/terminal_prompts.mjs: the prompt this driver chose for the next shell.\nPS1=$(cat "$HOME/prompt")\n';
  for (const name of ['.bashrc', '.zshrc', '.shrc']) writeFileSync(join(home, name), rc);
  writeFileSync(join(home, 'prompt'), promptOf(2));
}

async function sweep(shell) {
  const tried = [];
  let cols = null;
  let current = null;
  const run = runPlan(bin, { mode: 'terminal-prompts', lengths: values.lengths }, async (event, { home }) => {
    if (event.type === 'step' && event.name === 'size') cols = event.cols;
    if (event.type === 'step' && event.name === 'prompt') tried.push(event.length);
    if (event.type === 'prompt') {
      current = event.length;
      writeFileSync(join(home, 'prompt'), promptOf(event.length));
      await post('/_test/screens/ack', { id: event.id });
    }
  }, {
    timeoutMs: values.lengths === 'all' ? 1_800_000 : 900_000,
    // dash expands $ENV itself; bash and zsh leave it alone outside their sh modes.
    hostEnv: { SHELL: shell, ENV: '$HOME/.shrc' },
    prepare: async (home) => {
      writeStartFiles(home);
      await prepareWorkspace({ bin, home, gatewayUrl: `http://127.0.0.1:${PORT}` });
    },
  });
  await run.catch((error) => {
    const where = current === null ? 'before the first prompt' : `under the prompt of ${current} characters (passed: ${tried.join(', ') || 'none'}; ${cols} columns)`;
    throw new Error(`${where}: ${error.message}`);
  });
  console.log(`ok: ${shell}: the terminal steps passed under prompts of ${tried.length} lengths (${tried.join(', ')}) in a panel of ${cols} columns`);
}

for (const shell of shells) {
  try {
    await sweep(shell);
  } catch (error) {
    console.error(`FAIL: ${shell}: ${error.message}`);
    process.exit(1);
  }
}
process.exit(0);
