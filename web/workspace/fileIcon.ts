import {
  Container,
  File,
  FileArchive,
  FileBraces,
  FileCode,
  FileCog,
  FileDatabase,
  FileHeadphone,
  FileImage,
  FileKey,
  FileLock,
  FileSpreadsheet,
  FileTerminal,
  FileText,
  FileVideoCamera,
  Package,
  Scale,
  type LucideIcon,
} from 'lucide-react';

export interface FileIcon {
  icon: LucideIcon;
  tint: string;
}

const kinds = {
  code: { icon: FileCode, tint: 'text-sky-600 dark:text-sky-400' },
  data: { icon: FileBraces, tint: 'text-amber-600 dark:text-amber-400' },
  config: { icon: FileCog, tint: 'text-slate-500 dark:text-slate-400' },
  key: { icon: FileKey, tint: 'text-yellow-600 dark:text-yellow-400' },
  doc: { icon: FileText, tint: 'text-blue-600 dark:text-blue-300' },
  script: { icon: FileTerminal, tint: 'text-emerald-600 dark:text-emerald-400' },
  database: { icon: FileDatabase, tint: 'text-violet-600 dark:text-violet-400' },
  table: { icon: FileSpreadsheet, tint: 'text-green-600 dark:text-green-400' },
  image: { icon: FileImage, tint: 'text-pink-600 dark:text-pink-400' },
  video: { icon: FileVideoCamera, tint: 'text-rose-600 dark:text-rose-400' },
  audio: { icon: FileHeadphone, tint: 'text-fuchsia-600 dark:text-fuchsia-400' },
  archive: { icon: FileArchive, tint: 'text-orange-700 dark:text-orange-400' },
  lock: { icon: FileLock, tint: 'text-neutral-500 dark:text-neutral-400' },
  package: { icon: Package, tint: 'text-red-600 dark:text-red-400' },
  docker: { icon: Container, tint: 'text-sky-700 dark:text-sky-300' },
  license: { icon: Scale, tint: 'text-neutral-600 dark:text-neutral-300' },
  plain: { icon: File, tint: 'text-neutral-500 dark:text-neutral-400' },
} satisfies Record<string, FileIcon>;

const byName: Record<string, FileIcon> = {
  'package.json': kinds.package,
  'package-lock.json': kinds.lock,
  'pnpm-lock.yaml': kinds.lock,
  'yarn.lock': kinds.lock,
  'bun.lockb': kinds.lock,
  'cargo.lock': kinds.lock,
  'poetry.lock': kinds.lock,
  'go.sum': kinds.lock,
  dockerfile: kinds.docker,
  'docker-compose.yml': kinds.docker,
  'docker-compose.yaml': kinds.docker,
  makefile: kinds.script,
  '.gitignore': kinds.config,
  '.gitattributes': kinds.config,
  '.dockerignore': kinds.config,
  '.editorconfig': kinds.config,
  '.npmrc': kinds.config,
  '.nvmrc': kinds.config,
  license: kinds.license,
  'license.md': kinds.license,
};

const byExtension: Record<string, FileIcon> = {};
const extensions: [keyof typeof kinds, string][] = [
  ['code', 'ts tsx mts cts js jsx mjs cjs py rb go rs java kt cs c h cpp hpp swift php dart lua vue svelte html htm css scss less'],
  ['data', 'json jsonc json5'],
  ['config', 'yml yaml toml ini conf'],
  ['key', 'env pem key'],
  ['doc', 'md mdx txt rst'],
  ['script', 'sh bash zsh ps1 bat'],
  ['database', 'sql db sqlite'],
  ['table', 'csv tsv xlsx'],
  ['image', 'png jpg jpeg gif webp svg ico'],
  ['video', 'mp4 mov webm'],
  ['audio', 'mp3 wav'],
  ['archive', 'zip tar gz tgz 7z'],
  ['lock', 'lock'],
];
for (const [kind, list] of extensions) for (const ext of list.split(' ')) byExtension[ext] = kinds[kind];

const CONFIG_TOOLS = /^(vite|vitest|webpack|rollup|eslint|prettier|tailwind|postcss|babel|jest)\.config\./;
const TS_CONFIG = /^(tsconfig|jsconfig)(\..*)?\.json$/;

/** The icon and tint of a file by its name. */
export function fileIconFor(name: string): FileIcon {
  const lower = name.toLowerCase();
  const exact = byName[lower];
  if (exact) return exact;
  if (lower.startsWith('.env')) return kinds.key;
  if (lower.startsWith('dockerfile')) return kinds.docker;
  if (TS_CONFIG.test(lower) || CONFIG_TOOLS.test(lower)) return kinds.config;
  const dot = lower.lastIndexOf('.');
  if (dot > 0) {
    const found = byExtension[lower.slice(dot + 1)];
    if (found) return found;
  }
  return kinds.plain;
}
