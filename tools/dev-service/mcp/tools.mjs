// The tools the test MCP servers offer, and the JSON-RPC answers they share.

export const TOOLS = [
  {
    name: 'echo',
    description: 'Answers the text it is given.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
  {
    name: 'add',
    description: 'Adds two numbers.',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] },
  },
];

// A tool whose answer holds a picture (and a sound), offered by servers started with --picture.
export const PICTURE_TOOL = {
  name: 'picture',
  description: 'Answers a small picture with its caption.',
  inputSchema: { type: 'object', properties: {} },
};
// A PNG of one red pixel.
export const PICTURE_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function callTool(params) {
  const args = params?.arguments ?? {};
  switch (params?.name) {
    case 'echo':
      return { content: [{ type: 'text', text: String(args.text ?? '') }] };
    case 'add':
      return { content: [{ type: 'text', text: String(Number(args.a) + Number(args.b)) }] };
    case 'picture':
      return {
        content: [
          { type: 'text', text: 'A red dot.' },
          { type: 'image', mimeType: 'image/png', data: PICTURE_PNG },
          { type: 'audio', mimeType: 'audio/wav', data: 'UklGRiQAAABXQVZF' },
        ],
      };
    default:
      return { content: [{ type: 'text', text: `Unknown tool: ${String(params?.name)}` }], isError: true };
  }
}

/**
 * The answer to one JSON-RPC message, or null for a notification. `tools` are the tools offered
 * (TOOLS unless given).
 */
export function answer(message, serverName, { tools = TOOLS } = {}) {
  if (message === null || typeof message !== 'object' || message.id === undefined) return null;
  const ok = (result) => ({ jsonrpc: '2.0', id: message.id, result });
  switch (message.method) {
    case 'initialize': {
      const asked = message.params?.protocolVersion;
      const version = ['2024-11-05', '2025-03-26', '2025-06-18'].includes(asked) ? asked : '2025-06-18';
      return ok({ protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: serverName, version: '1.0.0' } });
    }
    case 'ping':
      return ok({});
    case 'tools/list':
      // Two pages, so clients must follow the cursor.
      return message.params?.cursor === 'page-2' ? ok({ tools: tools.slice(1) }) : ok({ tools: tools.slice(0, 1), nextCursor: 'page-2' });
    case 'tools/call':
      return ok(callTool(message.params));
    default:
      return { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: `Method not found: ${String(message.method)}` } };
  }
}
