// What the agent client benchmark measures, bundled for Node by main.mjs.
export { MessageAssembler } from '../../web/agent/client/assembler';
export { SseParser } from '../../web/agent/client/sse';
export { toUIMessages } from '../../web/agent/client/uiMessages';
