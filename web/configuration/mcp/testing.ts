import type { McpServer } from './localMcpApi';

/** A server as the runtime lists it: a command of the user's file, not checked yet. */
export const mcpServer = (patch: Partial<McpServer> = {}): McpServer => ({
  name: 's',
  source: 'user',
  file: '/f',
  transport: 'stdio',
  target: 'node x',
  description: null,
  enabled: true,
  state: 'configured',
  error: null,
  toolCount: null,
  oauth: null,
  secrets: [],
  ...patch,
});
