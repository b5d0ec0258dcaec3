// What the fake host adds for local runs: linked folders kept here, and runtime
// ports relayed to the real runtime executable (client/testing/runtimeBridge.mjs),
// each line the page sends kept in `runtimeLines` and the ids of the answers the page was handed
// in `runtimeAnswers`.
import { createRuntimeBridge } from '../client/testing/runtimeBridge.mjs';

/**
 * The host commands of local runs for `page`. `folders` are the linked folders (changed in place
 * by an approval change); `pick` answers the folder dialog. `holdAnswer(message)` may return a
 * promise for a call the page sends: the runtime's answer to it is handed to the page only once
 * that promise settles, while later lines go on. `dispose()` ends every runtime.
 */
export function localRunsHost(page, { gatewayUrl, folders = [], pick = null, holdAnswer = () => null }) {
  const bridge = createRuntimeBridge({ gatewayUrl });
  const runtimeLines = [];
  const runtimeAnswers = new Set();
  const ports = new Map();
  let delivery = Promise.resolve();
  const counters = new Map();
  // A new document (a reload) numbers its channels from the start again and opens runtimes of
  // its own: the old document's ports are closed, and what they still had to deliver is dropped.
  let documentNumber = 0;
  const newDocument = () => {
    documentNumber += 1;
    for (const port of ports.values()) port.close();
    ports.clear();
    counters.clear();
  };
  const deliver = (channel, message) => {
    const index = counters.get(channel) ?? 0;
    counters.set(channel, index + 1);
    const forDocument = documentNumber;
    delivery = delivery
      .then(() => (forDocument === documentNumber ? page.evaluate(([c, m, i]) => window.__fakeHostDeliver(c, m, i), [channel, message, index]) : undefined))
      .catch(() => {});
    return delivery;
  };
  // The answers of held calls, by request id: kept back while later lines go on.
  const heldAnswers = new Map();
  const relay = (channel, line) => {
    let message = null;
    try {
      message = JSON.parse(line);
    } catch {
      // relayed as it is
    }
    const id = message && typeof message.id === 'number' ? message.id : undefined;
    const answered = () => {
      if (id !== undefined && (message.t === 'result' || message.t === 'error')) runtimeAnswers.add(id);
    };
    const held = id === undefined ? undefined : heldAnswers.get(id);
    if (held && message.t !== 'event') {
      heldAnswers.delete(id);
      void held.then(() => deliver(channel, line)).then(answered);
      return;
    }
    void deliver(channel, line).then(answered);
  };
  const commands = {
    local_folders_list: () => folders,
    local_folder_pick: () => pick?.() ?? null,
    local_folder_set_approval: ({ path, mode }) => {
      const folder = folders.find((f) => f.path === path);
      if (!folder) throw 'That folder is not linked';
      folder.approvalMode = mode;
      return folder;
    },
    local_folder_reveal: () => null,
    local_runtime_open: ({ id, onMessage }) => {
      const channel = Number(String(onMessage).replace('__CHANNEL__:', ''));
      const port = bridge.openPort();
      const forDocument = documentNumber;
      port.onLine((line) => {
        if (forDocument === documentNumber) relay(channel, line);
      });
      ports.set(id, port);
      return null;
    },
    local_runtime_send: ({ id, line }) => {
      const message = JSON.parse(line);
      runtimeLines.push(message);
      const port = ports.get(id);
      if (!port) throw 'The local runtime port is closed';
      // The call goes on to the runtime; a held one's answer waits (the page chains its sends).
      const held = holdAnswer(message);
      if (held) heldAnswers.set(message.id, held);
      port.send(line);
      return null;
    },
    local_runtime_close: ({ id }) => {
      ports.get(id)?.close();
      ports.delete(id);
      return null;
    },
    notify_run: () => null,
  };
  /** For a page that reloads: each new document starts with fresh runtime ports. */
  const followReloads = async () => {
    await page.exposeFunction('__localRunsNewDocument', newDocument);
    await page.addInitScript(() => {
      void window.__localRunsNewDocument();
    });
  };
  return { commands, runtimeLines, runtimeAnswers, bridge, followReloads, dispose: () => bridge.dispose() };
}
