import type { AxiosInstance } from 'axios';
import { apiClient } from './apiClient';
import { apiRoutes, type ApiRoutes } from './apiRoutes';

export interface EnvironmentListQuery {
  limit?: number;
  cursor?: string;
  q?: string;
  mine?: boolean;
  scope?: string;
  status?: string;
}

export interface ComposerEnvironment {
  id: string;
  name: string;
  description?: string;
  status?: string;
}

type Params = Record<string, string | number>;

function compact(query: Record<string, string | number | undefined>): Params {
  const params: Params = {};
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined || value === '') continue;
    params[name] = value;
  }
  return params;
}

export function createEnvironmentsApi(client: () => AxiosInstance, routes: ApiRoutes) {
  const secret = (id: string, name: string) => `${routes.environment(id)}/secrets/${encodeURIComponent(name)}`;
  return {
    async list(query: EnvironmentListQuery = {}) {
      const params = compact({
        limit: query.limit,
        cursor: query.cursor,
        q: query.q?.trim(),
        mine: query.mine ? 'true' : undefined,
        scope: query.scope,
        status: query.status,
      });
      const { data } = await client().get<{ environments?: unknown[]; nextCursor?: string | null }>(routes.environments, { params });
      return { items: data.environments ?? [], nextCursor: data.nextCursor ?? null };
    },
    async readyForComposer(search = ''): Promise<ComposerEnvironment[]> {
      const params = compact({ limit: 100, status: 'ready', q: search.trim() });
      const { data } = await client().get<{ environments?: Partial<ComposerEnvironment>[] }>(routes.environments, { params });
      return (data.environments ?? [])
        .filter((env): env is ComposerEnvironment => typeof env.id === 'string' && env.id !== '' && typeof env.name === 'string' && env.name !== '')
        .map(({ id, name, description, status }) => ({
          id,
          name,
          ...(description !== undefined ? { description } : {}),
          ...(status !== undefined ? { status } : {}),
        }));
    },
    get: async (id: string) => (await client().get<unknown>(routes.environment(id))).data,
    create: async (body: unknown) => (await client().post<unknown>(routes.environments, body)).data,
    update: async (id: string, patch: unknown) => (await client().patch<unknown>(routes.environment(id), patch)).data,
    delete: async (id: string) => (await client().delete<unknown>(routes.environment(id))).data,
    build: async (id: string) => (await client().post<unknown>(`${routes.environment(id)}/build`, {})).data,
    async buildLogs(id: string, since?: string | number) {
      const params = since === undefined ? {} : { since };
      const { data } = await client().get<{ build?: unknown; lines?: unknown[] }>(`${routes.environment(id)}/build/logs`, { params });
      return { build: data.build ?? null, lines: data.lines ?? [] };
    },
    setSecret: async (id: string, name: string, value: string) => (await client().put<unknown>(secret(id, name), { value })).data,
    deleteSecret: async (id: string, name: string) => (await client().delete<unknown>(secret(id, name))).data,
    async organizationTeams(organizationId: string, page = 1, perPage = 50, filter = '') {
      const params = compact({ page, perPage, orderBy: 'Name', sortDirection: 'asc', filter: filter.trim() });
      const { data } = await client().get<unknown>(routes.organizationTeams(organizationId), { params });
      const body = (data ?? {}) as { result?: unknown; items?: unknown; count?: unknown };
      const raw = Array.isArray(data) ? data : Array.isArray(body.result) ? body.result : Array.isArray(body.items) ? body.items : [];
      const items = (raw as { id?: unknown; name?: unknown }[]).map((team) => ({ id: String(team.id), name: String(team.name) }));
      return { items, total: typeof body.count === 'number' ? body.count : items.length, page, perPage };
    },
  };
}

export const environmentsApi = createEnvironmentsApi(() => apiClient, apiRoutes);
