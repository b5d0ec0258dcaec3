import type { AxiosInstance } from 'axios';
import { apiClient, apiRoutes, isObject, listRows } from '../../shell';
import { readCatalog, type Catalog } from './catalog';
import { canonical, readDefinition, type Definition } from './definition';
import { readRun, readSaved, type Run, type SavedAutomation } from './model';

type Routes = Pick<typeof apiRoutes, 'automations' | 'automation' | 'limits'>;

export interface Overview {
  runsToday: number;
  skippedToday: number;
  filteredToday: number;
  finished30d: number;
  succeeded30d: number;
  timeMsThisMonth: number;
}

export interface Limits {
  active: number;
  max: number | null;
}

export interface Memory {
  content: string;
  updatedAt: string;
  tainted: boolean;
}

export interface Recipe {
  id: string;
  name: string;
  description: string;
  definition: Definition;
}

export interface Draft {
  definition: Definition;
  assumptions: string[];
  problems: unknown[];
}

export interface WebhookKey {
  url: string | null;
  secret: string;
  createdAt: string;
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const MEMORY = 'MEMORIES.md';

/** The body of a save: the whole definition, with model and effort only when set. */
export const saveBody = (definition: Definition) => canonical(definition);

export function createAutomationsApi(client: () => AxiosInstance = () => apiClient, routes: Routes = apiRoutes) {
  const sub = (id: string, path: string) => `${routes.automation(id)}/${path}`;
  const saved = (data: unknown) => {
    const automation = readSaved(data);
    if (!automation) throw new Error('The service answered without the automation.');
    return automation;
  };
  return {
    async list(scope: 'mine' | 'org', signal?: AbortSignal): Promise<SavedAutomation[]> {
      const params = scope === 'org' ? { limit: 100, scope: 'org' } : { limit: 100 };
      const { data } = await client().get<unknown>(routes.automations, { params, ...(signal ? { signal } : {}) });
      return listRows(data).map(readSaved).filter((a): a is SavedAutomation => a !== null);
    },
    get: async (id: string, signal?: AbortSignal) => saved((await client().get<unknown>(routes.automation(id), signal ? { signal } : {})).data),
    create: async (definition: Definition) => saved((await client().post<unknown>(routes.automations, saveBody(definition))).data),
    update: async (id: string, definition: Definition) => saved((await client().patch<unknown>(routes.automation(id), saveBody(definition))).data),
    setEnabled: async (id: string, enabled: boolean) => saved((await client().patch<unknown>(routes.automation(id), { enabled })).data),
    delete: async (id: string) => {
      await client().delete(routes.automation(id));
    },
    async test(id: string, pullRequest: number | null): Promise<Run> {
      const { data } = await client().post<unknown>(sub(id, 'test'), pullRequest === null ? {} : { pullRequest });
      const run = readRun(data);
      if (!run) throw new Error('The service answered without the run.');
      return run;
    },
    async runs(id: string, cursor?: string | null, signal?: AbortSignal): Promise<{ items: Run[]; nextCursor: string | null }> {
      const params = cursor ? { limit: 50, cursor } : { limit: 50 };
      const { data } = await client().get<{ nextCursor?: unknown }>(sub(id, 'runs'), { params, ...(signal ? { signal } : {}) });
      return { items: listRows(data).map(readRun).filter((r): r is Run => r !== null), nextCursor: typeof data.nextCursor === 'string' && data.nextCursor !== '' ? data.nextCursor : null };
    },
    async memory(id: string): Promise<Memory | null> {
      const { data } = await client().get<unknown>(sub(id, 'memories'));
      const found = listRows(data).filter(isObject).find((item) => item.name === MEMORY);
      return found ? { content: str(found.content), updatedAt: str(found.updatedAt), tainted: found.tainted === true } : null;
    },
    async saveMemory(id: string, content: string): Promise<Memory> {
      const { data } = await client().put<unknown>(sub(id, `memories/${MEMORY}`), { content });
      const raw = isObject(data) ? data : {};
      return { content: typeof raw.content === 'string' ? raw.content : content, updatedAt: str(raw.updatedAt), tainted: raw.tainted === true };
    },
    forgetMemory: async (id: string) => {
      await client().delete(sub(id, `memories/${MEMORY}`));
    },
    catalog: async (signal?: AbortSignal): Promise<Catalog> => readCatalog((await client().get<unknown>(`${routes.automations}/catalog`, signal ? { signal } : {})).data),
    async recipes(signal?: AbortSignal): Promise<Recipe[]> {
      const { data } = await client().get<unknown>(`${routes.automations}/templates`, signal ? { signal } : {});
      return listRows(data).filter(isObject).map((item) => ({ id: str(item.id), name: str(item.name), description: str(item.description), definition: readDefinition(item.definition) })).filter((r) => r.id !== '');
    },
    async overview(signal?: AbortSignal): Promise<Overview> {
      const { data } = await client().get<unknown>(`${routes.automations}/overview`, signal ? { signal } : {});
      const raw = isObject(data) ? data : {};
      return {
        runsToday: num(raw.runsToday),
        skippedToday: num(raw.skippedToday),
        filteredToday: num(raw.filteredToday),
        finished30d: num(raw.finished30d),
        succeeded30d: num(raw.succeeded30d),
        timeMsThisMonth: num(raw.timeMsThisMonth),
      };
    },
    async draft(text: string, timezone: string): Promise<Draft> {
      const { data } = await client().post<unknown>(`${routes.automations}/draft`, { text, timezone });
      const raw = isObject(data) ? data : {};
      return {
        definition: readDefinition(raw.definition),
        assumptions: Array.isArray(raw.assumptions) ? raw.assumptions.filter((a): a is string => typeof a === 'string') : [],
        problems: Array.isArray(raw.problems) ? raw.problems : [],
      };
    },
    async webhookKey(id: string): Promise<WebhookKey> {
      const { data } = await client().post<unknown>(sub(id, 'webhook-key'), {});
      const raw = isObject(data) ? data : {};
      if (typeof raw.secret !== 'string' || raw.secret === '') throw new Error('The service answered without a key.');
      return { url: typeof raw.url === 'string' && raw.url !== '' ? raw.url : null, secret: raw.secret, createdAt: str(raw.createdAt) };
    },
    async limits(signal?: AbortSignal): Promise<Limits> {
      const { data } = await client().get<unknown>(routes.limits, signal ? { signal } : {});
      const org = isObject(data) && isObject(data.org) ? data.org : {};
      return { active: num(org.active), max: typeof org.max === 'number' ? org.max : null };
    },
  };
}

export type AutomationsApi = ReturnType<typeof createAutomationsApi>;
export const automationsApi: AutomationsApi = createAutomationsApi();
