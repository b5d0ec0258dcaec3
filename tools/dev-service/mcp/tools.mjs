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

// A tool that answers screenshots as large as asked, and with `mislabelled` two images whose bytes
// are not what their type says (a JPEG sent as PNG, and bytes of no image sent as WebP), offered
// by servers started with --screenshots. Each screenshot is a PNG signature followed by `megabytes`
// MiB of the byte `mark` * 16 + its index, so a test can tell which ones reached the model.
export const SCREENSHOTS_TOOL = {
  name: 'screenshots',
  description: 'Answers screenshots of the given size.',
  inputSchema: {
    type: 'object',
    properties: { count: { type: 'number' }, megabytes: { type: 'number' }, mark: { type: 'number' }, mislabelled: { type: 'boolean' } },
  },
};
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const JPEG_START = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);

function screenshots(args) {
  const count = Math.max(0, Math.min(8, Number(args.count ?? 1)));
  const bytes = Math.max(0, Math.round(Number(args.megabytes ?? 1) * 1024 * 1024));
  const mark = Number(args.mark ?? 0);
  const content = [{ type: 'text', text: `${count} screenshots` }];
  for (let i = 0; i < count; i += 1) {
    const image = Buffer.alloc(PNG_SIGNATURE.length + bytes, (mark * 16 + i) & 0xff);
    PNG_SIGNATURE.copy(image);
    content.push({ type: 'image', mimeType: 'image/png', data: image.toString('base64') });
  }
  if (args.mislabelled === true) {
    content.push({ type: 'image', mimeType: 'image/png', data: Buffer.concat([JPEG_START, Buffer.alloc(60)]).toString('base64') });
    content.push({ type: 'image', mimeType: 'image/webp', data: Buffer.alloc(64, 7).toString('base64') });
  }
  return { content };
}

function callTool(params) {
  const args = params?.arguments ?? {};
  switch (params?.name) {
    case 'echo':
      return { content: [{ type: 'text', text: String(args.text ?? '') }] };
    case 'add':
      return { content: [{ type: 'text', text: String(Number(args.a) + Number(args.b)) }] };
    case 'screenshots':
      return screenshots(args);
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
