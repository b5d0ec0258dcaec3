// What the fake host adds for local runs: linked folders kept here, and runtime
// ports relayed to the real runtime executable (client/testing/runtimeBridge.mjs),
// each line the page sends kept in `runtimeLines`.
import { createRuntimeBridge } from '../client/testing/runtimeBridge.mjs';

/**
 * The host commands of local runs for `page`. `folders` are the linked folders (changed in place
 * by an approval change); `pick` answers the folder dialog. `dispose()` ends every runtime.
 */
export function localRunsHost(page, { gatewayUrl, folders = [], pick = null }) {
  const bridge = createRuntimeBridge({ gatewayUrl });
  const runtimeLines = [];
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
        if (forDocument === documentNumber) deliver(channel, line);
      });
      ports.set(id, port);
      return null;
    },
    local_runtime_send: ({ id, line }) => {
      runtimeLines.push(JSON.parse(line));
      const port = ports.get(id);
      if (!port) throw 'The local runtime port is closed';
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
  return { commands, runtimeLines, bridge, followReloads, dispose: () => bridge.dispose() };
}
