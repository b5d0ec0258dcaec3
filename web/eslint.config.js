import js from '@eslint/js';
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// The page's folders import only downward:
//   framework → shell → agent | workspace | configuration → app
// Feature folders do not import each other; they meet through typed
// interfaces in shell/ or through app/. Only shell/ may import framework/.
const FEATURES = ['agent', 'workspace', 'configuration'];
const layerZones = [
  { target: './framework', from: ['./shell', ...FEATURES.map((f) => `./${f}`), './app', './src'] },
  { target: './shell', from: [...FEATURES.map((f) => `./${f}`), './app', './src'] },
  ...FEATURES.map((feature) => ({
    target: `./${feature}`,
    from: ['./framework', './app', './src', ...FEATURES.filter((f) => f !== feature).map((f) => `./${f}`)],
  })),
  { target: './app', from: ['./framework', './src'] },
  { target: './src', from: ['./framework'] },
].map((zone) => ({ ...zone, message: 'The page imports only downward (framework → shell → features → app).' }));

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
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones: layerZones }],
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
    // zod must be configured before first use; go through shell/zod.
    files: ['**/*.{ts,tsx}'],
    ignores: ['shell/zod.ts'],
    rules: {
      'no-restricted-imports': ['error', { paths: [{ name: 'zod', message: 'Import z from shell/zod instead.' }] }],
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
    // Classic scripts the page loads as they are.
    files: ['public/**/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  {
    // Page flows pass functions to the browser through page.evaluate.
    files: ['e2e/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
