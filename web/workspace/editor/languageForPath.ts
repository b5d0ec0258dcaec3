/** What the editor knows of a language: its id, file extensions and whole file names. */
export interface LanguageInfo {
  id: string;
  extensions?: readonly string[];
  filenames?: readonly string[];
}

let registered: readonly LanguageInfo[] = [];

/** The languages the code editor registers; set once the editor has loaded. */
export function setEditorLanguages(languages: readonly LanguageInfo[]): void {
  registered = languages;
}

const JSON_LIKE = ['.json', '.jsonc', '.json5', '.webmanifest'];
const JSON_NAMES = new Set(['.babelrc', '.eslintrc', '.prettierrc']);

/** The editor language for a file: by JSON rule, whole name, then the longest extension. */
export function languageForPath(path: string, languages: readonly LanguageInfo[] = registered): string {
  const name = (path.split(/[/\\]/).pop() ?? '').toLowerCase();
  if (JSON_LIKE.some((ext) => name.endsWith(ext)) || JSON_NAMES.has(name)) return 'javascript';
  for (const language of languages) {
    if (language.filenames?.some((file) => file.toLowerCase() === name)) return language.id;
  }
  let best: { id: string; length: number } | null = null;
  for (const language of languages) {
    for (const ext of language.extensions ?? []) {
      const lower = ext.toLowerCase();
      if (name.endsWith(lower) && (!best || lower.length > best.length)) best = { id: language.id, length: lower.length };
    }
  }
  return best?.id ?? 'plaintext';
}
