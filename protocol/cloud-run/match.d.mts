export function match(pattern: unknown, value: unknown, bindings?: Map<string, unknown>, path?: string): string | null;
export function matchingEvent(fixtures: Record<string, { method: string; data: unknown }>, method: string, data: unknown): string | null;
