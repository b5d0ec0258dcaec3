import { isObject } from '../../shell';

/** What the service offers to build automations from. */
export type FieldKind = 'string' | 'string[]' | 'boolean' | 'enum';

export interface EventField {
  id: string;
  label: string;
  kind: FieldKind;
  options?: string[];
}

export interface AppEvent {
  id: string;
  label: string;
  fields: EventField[];
}

export interface CatalogApp {
  id: string;
  name: string;
  category: string;
  connected: boolean;
  events: AppEvent[];
  actions: { id: string; label: string }[];
}

export interface CatalogTool {
  type: string;
  label: string;
  available: boolean;
}

export interface Catalog {
  apps: CatalogApp[];
  tools: CatalogTool[];
}

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const list = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);
const KINDS: readonly FieldKind[] = ['string', 'string[]', 'boolean', 'enum'];

export function readCatalog(value: unknown): Catalog {
  const raw = isObject(value) ? value : {};
  return {
    apps: list(raw.apps).map((app) => ({
      id: str(app.id),
      name: str(app.name),
      category: str(app.category),
      connected: app.connected === true,
      events: list(app.events).map((event) => ({
        id: str(event.id),
        label: str(event.label),
        fields: list(event.fields).map((field) => ({
          id: str(field.id),
          label: str(field.label),
          kind: KINDS.includes(field.kind as FieldKind) ? (field.kind as FieldKind) : 'string',
          ...(Array.isArray(field.options) ? { options: field.options.filter((o): o is string => typeof o === 'string') } : {}),
        })),
      })),
      actions: list(app.actions).map((action) => ({ id: str(action.id), label: str(action.label) })),
    })).filter((app) => app.id !== ''),
    tools: list(raw.tools).map((tool) => ({ type: str(tool.type), label: str(tool.label), available: tool.available === true })).filter((tool) => tool.type !== ''),
  };
}

export const gitApps = (catalog: Catalog | null) => (catalog?.apps ?? []).filter((app) => app.category === 'git');
