// The JSON schema of mcp.json, for the editor's checks and completions.

const stringMap = (description: string) => ({ type: 'object', description, additionalProperties: { type: 'string' } });

export const MCP_SCHEMA_URI = 'vantorelle://schemas/mcp-config.json';

export const mcpConfigSchema = {
  $schema: 'http://json-schema.org/draft-07/schema#',
  type: 'object',
  properties: {
    mcpServers: {
      type: 'object',
      description: 'MCP servers for local tasks, by name.',
      propertyNames: { pattern: '^[A-Za-z0-9_-]{1,64}$' },
      additionalProperties: {
        type: 'object',
        properties: {
          type: { enum: ['stdio', 'http', 'streamable-http', 'sse'], description: 'Optional: a command means stdio, a URL streamable HTTP' },
          command: { type: 'string', description: 'Started on this computer, for example npx, uvx or docker' },
          args: { type: 'array', items: { type: 'string' }, description: 'The command’s arguments' },
          env: stringMap('Environment of the command; "${VAR}" reads the user’s environment'),
          cwd: { type: 'string', description: 'Where the command runs (default: the task’s folder)' },
          url: { type: 'string', pattern: '^https?://', description: 'The server’s URL' },
          headers: stringMap('Sent with each request; "${VAR}" reads the environment; without Authorization the server signs in with OAuth'),
          enabled: { type: 'boolean', description: 'false keeps it without connecting it' },
          timeout: { type: 'number', exclusiveMinimum: 0, description: 'Seconds per request (default 60)' },
          description: { type: 'string', description: '' },
          oauth: {
            type: 'object',
            description: 'OAuth sign-in settings',
            properties: {
              clientId: { type: 'string' },
              clientSecret: { type: 'string', description: 'May use "${VAR}"' },
              callbackPort: { type: 'number' },
              callbackUrl: { type: 'string' },
              scope: { type: 'string' },
              clientName: { type: 'string' },
              clientRegistration: { enum: ['dcr', 'cimd'] },
              clientMetadataUrl: { type: 'string' },
              authServerMetadataUrl: { type: 'string' },
            },
          },
        },
      },
    },
  },
} as const;
