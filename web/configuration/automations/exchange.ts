import { canonical, seedDefinition, type Definition } from './definition';

export const EXPORT_KIND = 'vantorelle.automation';
export const NOT_AN_EXPORT = 'This is not an automation copied from Vantorelle (Copy as JSON).';

/** The "Copy as JSON" text: no id, no enabled flag, two-space indentation. */
export function exportText(definition: Definition): string {
  const { name, prompt, target, triggers, tools, model, effort } = canonical(definition);
  return JSON.stringify(
    {
      kind: EXPORT_KIND,
      version: 1,
      name,
      prompt,
      target,
      triggers,
      tools,
      ...(model !== undefined ? { model } : {}),
      ...(effort !== undefined ? { effort } : {}),
    },
    null,
    2,
  );
}

export type ImportResult = { ok: true; definition: Definition } | { ok: false; message: string };

/** Reads pasted text as an exported automation; it opens switched off. */
export function importText(text: string, timezone?: string): ImportResult {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, message: NOT_AN_EXPORT };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { ok: false, message: NOT_AN_EXPORT };
  const raw = value as Record<string, unknown>;
  if (raw.kind !== EXPORT_KIND || typeof raw.name !== 'string') return { ok: false, message: NOT_AN_EXPORT };
  return { ok: true, definition: seedDefinition(raw, timezone) };
}
