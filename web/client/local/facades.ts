// One-call operations over a short-lived local transport: opened with the
// local options, one call, disposed in every case.

import type { AgentFile } from '../types';
import type { ListAgentFilesOptions, McpScope, McpServerListing, McpSignInStart } from '../transport';
import { localRuntimeHost, type LocalInit } from './host';
import type { LocalTransport } from './transport';

async function once<T>(init: LocalInit, call: (transport: LocalTransport) => Promise<T>): Promise<T> {
  const transport = await localRuntimeHost().createLocalTransport(init);
  try {
    return await call(transport);
  } finally {
    await transport.dispose();
  }
}

const initOf = (scope: LocalInit): LocalInit => ({ local: scope.local, ...(scope.mcpServers === undefined ? {} : { mcpServers: scope.mcpServers }) });

/** The local runtime's MCP servers, for the folder (or the user) the local options name. */
export const McpServers = {
  list: (options: LocalInit & { connect?: boolean }): Promise<McpServerListing> =>
    once(initOf(options), (t) => t.listMcpServers(options.connect === undefined ? {} : { connect: options.connect })),
  get: (name: string, scope: LocalInit) => once(scope, (t) => t.getMcpServer(name)),
  add: (input: { name: string; scope: McpScope; entry: Record<string, unknown> }, scope: LocalInit) => once(scope, (t) => t.addMcpServer(input)),
  remove: (input: { name: string; scope: McpScope }, scope: LocalInit) => once(scope, (t) => t.removeMcpServer(input)),
  setEnabled: (input: { name: string; enabled: boolean }, scope: LocalInit) => once(scope, (t) => t.setMcpServerEnabled(input)),
  trustWorkspace: (scope: LocalInit) => once(scope, (t) => t.trustMcpWorkspace()),
  beginSignIn: (name: string, scope: LocalInit): Promise<McpSignInStart> => once(scope, (t) => t.beginMcpSignIn(name)),
  completeSignIn: (input: { id: string }, scope: LocalInit) => once(scope, (t) => t.completeMcpSignIn(input)),
  cancelSignIn: (id: string, scope: LocalInit) => once(scope, (t) => t.cancelMcpSignIn(id)),
  signOut: (name: string, scope: LocalInit) => once(scope, (t) => t.signOutMcpServer(name)),
  setClientSecret: (input: { name: string; secret: string | null }, scope: LocalInit) => once(scope, (t) => t.setMcpClientSecret(input)),
  setSecret: (input: { name: string; key: string; value: string | null }, scope: LocalInit) => once(scope, (t) => t.setMcpServerSecret(input)),
};

/** The agent files of the folder the local options name. */
export const AgentFiles = {
  list: (options: LocalInit & ListAgentFilesOptions): Promise<AgentFile[]> =>
    once(initOf(options), (t) => t.listAgentFiles(options.q === undefined ? {} : { q: options.q })),
};
