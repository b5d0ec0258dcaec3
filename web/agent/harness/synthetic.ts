// Transcripts made up for the page flows and the benchmark: long, varied and
// deterministic, built as the chat session would hold them.
import type { ToolInvocationPart, UIMessage } from '../../client/messages';

const LANGS = ['ts', 'python', 'rust', 'bash', 'yaml', 'json', 'go', 'sql'];

// Each turn's code differs ($N is the turn), as a real transcript's does.
const SNIPPETS: Record<string, string> = {
  ts: 'export function total$N(items: Item[]): number {\n  return items.reduce((sum, item) => sum + item.price * item.count, 0);\n}',
  python: 'def total_$N(items):\n    return sum(item.price * item.count for item in items)',
  rust: 'pub fn total_$N(items: &[Item]) -> u64 {\n    items.iter().map(|i| i.price * i.count).sum()\n}',
  bash: 'set -euo pipefail\nnpm ci && npm test -- --shard=$N',
  yaml: 'jobs:\n  test-$N:\n    runs-on: ubuntu-latest\n    steps:\n      - run: npm test',
  json: '{\n  "name": "demo-$N",\n  "private": true,\n  "scripts": { "test": "vitest run" }\n}',
  go: 'func Total$N(items []Item) int {\n\tsum := 0\n\tfor _, i := range items {\n\t\tsum += i.Price * i.Count\n\t}\n\treturn sum\n}',
  sql: 'SELECT customer_id, SUM(price * count) AS total_$N\nFROM orders\nGROUP BY customer_id\nORDER BY 2 DESC;',
};

function tool(turn: number, step: number): ToolInvocationPart {
  const id = `call-${String(turn)}-${String(step)}`;
  const file = `src/module${String(step % 17)}/file${String(turn % 23)}.ts`;
  switch (step % 6) {
    case 0:
      return { type: 'tool-invocation', toolCallId: id, toolName: 'read_file', input: { path: file }, state: 'completed', output: `// ${file}\nexport const value = ${String(step)};\n` };
    case 1:
      return { type: 'tool-invocation', toolCallId: id, toolName: 'grep', input: { pattern: `value${String(step)}` }, state: 'completed', output: `${file}:2: export const value` };
    case 2:
      return {
        type: 'tool-invocation',
        toolCallId: id,
        toolName: 'edit_file',
        input: { path: file, old_string: `export const value = ${String(step)};\n`, new_string: `export const value = ${String(step + 1)};\nexport const next = true;\n` },
        state: 'completed',
        output: `Edited ${file} (1 replacement)`,
      };
    case 3:
      return { type: 'tool-invocation', toolCallId: id, toolName: 'run_command', input: { command: 'npm test -- --run' }, state: 'completed', output: `PASS ${file}\nTests: ${String(step)} passed\n[exit code 0]` };
    case 4:
      return { type: 'tool-invocation', toolCallId: id, toolName: 'ls', input: { path: `src/module${String(step % 17)}` }, state: 'completed', output: 'file0.ts\nfile1.ts\n' };
    default:
      return { type: 'tool-invocation', toolCallId: id, toolName: 'glob', input: { pattern: '**/*.test.ts' }, state: 'completed', output: 'src/a.test.ts\nsrc/b.test.ts' };
  }
}

function answer(turn: number): string {
  const lang = LANGS[turn % LANGS.length] ?? 'ts';
  return [
    `Turn ${String(turn)}: updated the **pricing** module and ran the tests.`,
    '',
    `- Changed \`value\` in ${String(3 + (turn % 5))} files`,
    '- All tests pass',
    '',
    '```' + lang,
    (SNIPPETS[lang] ?? '').replaceAll('$N', String(turn)),
    '```',
  ].join('\n');
}

/** `turns` turns of `steps` finished tool calls each and a markdown answer with a code block. */
export function syntheticTranscript(turns: number, steps: number, first = 0, start = Date.UTC(2026, 0, 1)): UIMessage[] {
  const out: UIMessage[] = [];
  for (let t = first; t < first + turns; t += 1) {
    const at = start + t * 60_000;
    out.push({ id: `h-${String(t)}`, role: 'human', parts: [{ type: 'text', text: `Turn ${String(t)}: update the pricing module and check the tests.` }], createdAt: at, runId: `run-${String(t)}` });
    out.push({ id: `a-${String(t)}-1`, role: 'ai', parts: Array.from({ length: steps }, (_, s) => tool(t, s)), createdAt: at + 1000, runId: `run-${String(t)}` });
    out.push({ id: `a-${String(t)}-2`, role: 'ai', parts: [{ type: 'text', text: answer(t) }], createdAt: at + 2000, runId: `run-${String(t)}` });
  }
  return out;
}

export const HOSTILE_MARKDOWN = [
  '## Untrusted output',
  'Script tag: <script>window.__pwned = "script"</script>',
  'Image with a handler: <img src="x" onerror="window.__pwned = \'img\'">',
  '<div onclick="window.__pwned = \'div\'" style="position:fixed;inset:0">raw html block</div>',
  '[javascript link](javascript:window.__pwned=%22link%22) · [data link](data:text/html,<script>alert(1)</script>) · [vbscript](vbscript:msgbox) · [fine](https://example.com/docs)',
  '![tracking pixel](http://tracker.example/p.gif) ![inline](data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==) ![svg script](data:image/svg+xml,<svg onload=alert(1)>)',
  '<iframe src="https://example.com"></iframe><object data="x"></object><embed src="x"><form action="https://evil.example"><input name=q></form>',
  '<a href="javascript:window.__pwned=\'anchor\'">raw anchor</a> <style>body{display:none}</style> <meta http-equiv="refresh" content="0;url=https://evil.example">',
  '```html\n<script>window.__pwned = "code"</script>\n```',
].join('\n\n');
