import { AxiosError, AxiosHeaders, type InternalAxiosRequestConfig } from 'axios';

/** An HTTP error answer as the API client rejects with it. */
export function httpError(status: number, data: unknown): AxiosError {
  const config = { headers: new AxiosHeaders() } as InternalAxiosRequestConfig;
  return new AxiosError(`Request failed with status code ${String(status)}`, 'ERR_BAD_RESPONSE', config, null, {
    status,
    statusText: '',
    data,
    headers: {},
    config,
  });
}

export { deferred } from '../../client/testing/deferred';

/** Lets pending promise callbacks run. */
export const flush = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
};

/** Local runs that offer the local MCP servers: a task library folder and the mcp.json commands. */
export const localMcpRuns = { libraryDir: '/home/dev/.vantorelle/library', readMcpConfig: () => Promise.resolve(null), openMcpConfig: () => Promise.resolve(null) };

/** Apps whose local runs do not offer them, each missing one part. */
export const withoutLocalMcp: { what: string; runs: unknown }[] = [
  { what: 'an app without local runs', runs: undefined },
  { what: 'local runs without a task library folder', runs: { ...localMcpRuns, libraryDir: '' } },
  { what: 'local runs without the mcp.json commands', runs: { libraryDir: localMcpRuns.libraryDir } },
];
