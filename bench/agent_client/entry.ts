// What the agent client benchmark measures, bundled for Node by main.mjs.
export { MessageAssembler } from '../../web/client/assembler';
export { SseParser } from '../../web/client/sse';
export { toUIMessages } from '../../web/client/uiMessages';
