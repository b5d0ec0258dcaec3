import { existsSync } from 'node:fs';
import { join } from 'node:path';
import js from '@eslint/js';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// The page's folders import only downward:
//   framework → client → shell → agent | workspace | configuration → app
// client/ is the agent client library, without React: it knows the host only
// through the runtime port the shell registers. Only shell/ imports framework/.
// Feature folders do not import each other; they meet through typed interfaces
// in shell/ or through app/, and reach the shell through its entry points only
// (shell/index.ts, shell/ui/; app/ also starts it through shell/start.ts).
const FEATURES = ['agent', 'workspace', 'configuration'];
const DOWNWARD = 'The page imports only downward (framework → client → shell → features → app).';
const SHELL_ENTRY = 'Import the shell through its entry points: shell/index.ts or shell/ui/.';
const layerZones = [
  { target: './framework', from: ['./client', './shell', ...FEATURES.map((f) => `./${f}`), './app'] },
  { target: './client', from: ['./framework', './shell', ...FEATURES.map((f) => `./${f}`), './app'] },
  { target: './shell', from: [...FEATURES.map((f) => `./${f}`), './app'] },
  ...FEATURES.map((feature) => ({
    target: `./${feature}`,
    from: ['./framework', './app', ...FEATURES.filter((f) => f !== feature).map((f) => `./${f}`)],
  })),
  { target: './app', from: ['./framework'] },
].map((zone) => ({ ...zone, message: DOWNWARD }));
const shellEntryZones = [
  ...FEATURES.map((feature) => ({ target: `./${feature}`, from: './shell', except: ['./index.ts', './ui'], message: SHELL_ENTRY })),
  { target: './app', from: './shell', except: ['./index.ts', './ui', './start.ts'], message: SHELL_ENTRY },
];

// Inside a feature its folders are layered too, lowest first: a folder imports
// only the folders of the layers below its own (and the feature's own files).
// Tests and testing/ helpers may reach across.
const INNER_LAYERS = {
  agent: [['chat-kit'], ['transcript'], ['session'], ['composer'], ['chat', 'harness']],
  workspace: [['connection', 'editor'], ['changes'], ['files', 'terminal'], ['panel'], ['testing']],
  configuration: [['shared'], ['integrations'], ['customize'], ['automations', 'environments', 'mcp']],
};
const innerZones = Object.entries(INNER_LAYERS).flatMap(([feature, layers]) =>
  layers.flatMap((layer, i) =>
    layer.map((folder) => ({
      target: `./${feature}/${folder}`,
      from: layers
        .slice(i)
        .flat()
        .filter((f) => f !== folder)
        .map((f) => `./${feature}/${f}`),
      message: `Inside ${feature}/ the folders import only downward (${layers.map((l) => l.join(' | ')).join(' → ')}).`,
    })),
  ),
).filter((zone) => zone.from.length > 0);

// A zone that names a path which is not there holds nothing: refuse it.
for (const zone of [...layerZones, ...shellEntryZones, ...innerZones]) {
  const from = [zone.from].flat();
  const paths = [zone.target, ...from, ...(zone.except ?? []).flatMap((e) => from.map((f) => join(f, e)))];
  for (const path of paths) if (!existsSync(join(import.meta.dirname, path))) throw new Error(`A lint zone names ${path}, which is not there`);
}

const ZOD_PATH = { name: 'zod', message: 'Import z from client/zod instead.' };
const TESTS = ['**/*.test.{ts,tsx}', '**/testing/**'];

export default tseslint.config(
  { ignores: ['dist', 'node_modules', 'e2e/.dist'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.strict],
    languageOptions: {
      ecmaVersion: 2022,
      globals: globals.browser,
      parserOptions: {
        projectService: { allowDefaultProject: ['vite.config.ts'] },
        tsconfigRootDir: import.meta.dirname,
      },
    },
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    settings: {
      'import-x/resolver-next': [createTypeScriptImportResolver({ project: './tsconfig.json' })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'no-restricted-globals': ['error', 'eval'],
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      '@typescript-eslint/no-floating-promises': 'error',
      '@typescript-eslint/switch-exhaustiveness-check': [
        'error',
        { considerDefaultExhaustiveForUnions: false, requireDefaultForNonUnion: false },
      ],
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: [...layerZones, ...shellEntryZones] }],
    },
  },
  {
    files: ['**/*.{ts,tsx}'],
    ignores: TESTS,
    rules: {
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: [...layerZones, ...shellEntryZones, ...innerZones] }],
    },
  },
  {
    // Only web/framework may touch the transport the host injects.
    files: ['**/*.{ts,tsx}'],
    ignores: ['framework/**', '**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-properties': [
        'error',
        { object: 'window', property: '__VANTORELLE_IPC__', message: 'Use web/framework instead.' },
        { object: 'window', property: 'webkit', message: 'Use web/framework instead.' },
      ],
      'no-restricted-globals': ['error', 'eval', { name: '__VANTORELLE_IPC__', message: 'Use web/framework instead.' }],
    },
  },
  {
    // zod must be configured before first use; go through client/zod.
    files: ['**/*.{ts,tsx}'],
    ignores: ['client/zod.ts'],
    rules: {
      'no-restricted-imports': ['error', { paths: [ZOD_PATH] }],
    },
  },
  {
    // The agent client library runs without React.
    files: ['client/**/*.{ts,tsx}'],
    ignores: ['client/zod.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        { paths: [ZOD_PATH], patterns: [{ group: ['react', 'react/*', 'react-dom', 'react-dom/*'], message: 'client/ is the library without React.' }] },
      ],
    },
  },
  {
    // Tests assert on values they have just arranged to exist.
    files: ['**/*.test.{ts,tsx}'],
    rules: { '@typescript-eslint/no-non-null-assertion': 'off' },
  },
  {
    files: ['**/*.{js,mjs}'],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
  },
  {
    // Page flows pass functions to the browser through page.evaluate.
    files: ['e2e/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
