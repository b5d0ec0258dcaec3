// The tools both test MCP servers offer, and the JSON-RPC answers they share.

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

function callTool(params) {
  const args = params?.arguments ?? {};
  switch (params?.name) {
    case 'echo':
      return { content: [{ type: 'text', text: String(args.text ?? '') }] };
    case 'add':
      return { content: [{ type: 'text', text: String(Number(args.a) + Number(args.b)) }] };
    default:
      return { content: [{ type: 'text', text: `Unknown tool: ${String(params?.name)}` }], isError: true };
  }
}

/** The answer to one JSON-RPC message, or null for a notification. */
export function answer(message, serverName) {
  if (message === null || typeof message !== 'object' || message.id === undefined) return null;
  const ok = (result) => ({ jsonrpc: '2.0', id: message.id, result });
  switch (message.method) {
    case 'initialize':
      return ok({ protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: serverName, version: '1.0.0' } });
    case 'ping':
      return ok({});
    case 'tools/list':
      // Two pages, so clients must follow the cursor.
      return message.params?.cursor === 'page-2' ? ok({ tools: TOOLS.slice(1) }) : ok({ tools: TOOLS.slice(0, 1), nextCursor: 'page-2' });
    case 'tools/call':
      return ok(callTool(message.params));
    default:
      return { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: `Method not found: ${String(message.method)}` } };
  }
}
