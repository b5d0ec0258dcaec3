import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.strict],
    languageOptions: {
      ecmaVersion: 2022,
      globals: globals.browser,
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'no-restricted-globals': ['error', 'eval'],
      'no-implied-eval': 'error',
      'no-new-func': 'error',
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
    files: ['*.config.{js,ts}'],
    languageOptions: { globals: globals.node },
  },
);
