import { Channel, invoke } from '../framework';
import { nativeCommands as c } from './commands';
import { idSource } from './text';

export interface TreeOptions {
  depth?: number;
  cursor?: string | null;
}

export interface OpenTerminalOptions {
  name?: string | null;
  cwd?: string | null;
  cols: number;
  rows: number;
}

export type TerminalOpenResult = Record<string, unknown> & { viewId: string };

export interface LocalWorkspaceBridge {
  open(root: string): Promise<unknown>;
  tree(root: string, path: string, options?: TreeOptions): Promise<unknown>;
  read(root: string, path: string): Promise<unknown>;
  write(root: string, path: string, text: string, etag: string | null): Promise<unknown>;
  mkdir(root: string, path: string): Promise<unknown>;
  rename(root: string, from: string, to: string, overwrite?: boolean): Promise<unknown>;
  remove(root: string, path: string, recursive?: boolean): Promise<unknown>;
  download(root: string, path: string): Promise<Uint8Array>;
  upload(root: string, path: string, body: Uint8Array | ArrayBuffer): Promise<unknown>;
  watch(root: string, callback: (event: unknown) => void): Promise<() => void>;
  terminals(root: string): Promise<unknown>;
  openTerminal(
    root: string,
    options: OpenTerminalOptions,
    onData: (bytes: Uint8Array) => void,
    onExit: (code: number | null) => void,
  ): Promise<TerminalOpenResult>;
  terminalInput(root: string, name: string, data: string): Promise<unknown>;
  terminalResize(root: string, name: string, cols: number, rows: number): Promise<unknown>;
  terminalAck(root: string, name: string, viewId: string, bytes: number): Promise<unknown>;
  terminalDetach(root: string, name: string, viewId: string): Promise<unknown>;
  closeTerminal(root: string, name: string): Promise<unknown>;
}

/** Bytes from a channel message: an ArrayBuffer, a typed-array view or an array of numbers. */
export function messageBytes(message: unknown): Uint8Array | null {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message) && message.every((n) => typeof n === 'number')) return Uint8Array.from(message as number[]);
  return null;
}

const nextWatchId = idSource('watch');
const nextViewId = idSource('view');

export function createLocalWorkspaceBridge(): LocalWorkspaceBridge {
  // The output channel of every terminal view until the view is detached or its shell exits.
  const terminalChannels = new Map<string, Channel<unknown>>();
  return {
    open: (root) => invoke(c.localWorkspaceOpen, { root }),
    tree: (root, path, options = {}) =>
      invoke(c.localFsTree, { root, path, depth: options.depth ?? 1, cursor: options.cursor ?? null }),
    read: (root, path) => invoke(c.localFsRead, { root, path }),
    write: (root, path, text, etag) => invoke(c.localFsWrite, { root, path, text, etag }),
    mkdir: (root, path) => invoke(c.localFsMkdir, { root, path }),
    rename: (root, from, to, overwrite = false) => invoke(c.localFsRename, { root, from, to, overwrite }),
    remove: (root, path, recursive = false) => invoke(c.localFsRemove, { root, path, recursive }),
    download: (root, path) => invoke<Uint8Array>(c.localFsDownload, { root, path }),
    upload: (root, path, body) =>
      invoke(c.localFsUpload, body, {
        headers: { 'x-vantorelle-root': encodeURIComponent(root), 'x-vantorelle-path': encodeURIComponent(path) },
      }),
    async watch(root, callback) {
      const id = nextWatchId();
      let live = true;
      const onEvent = new Channel<unknown>();
      onEvent.onmessage = (message) => {
        if (live) callback(message);
      };
      try {
        await invoke(c.localWatchStart, { id, root, onEvent });
      } catch (error) {
        onEvent.close();
        throw error;
      }
      return () => {
        if (!live) return;
        live = false;
        onEvent.close();
        invoke(c.localWatchStop, { id }).catch(() => {});
      };
    },
    terminals: (root) => invoke(c.localTerminalList, { root }),
    async openTerminal(root, options, onData, onExit) {
      const viewId = nextViewId();
      const onOutput = new Channel<unknown>();
      onOutput.onmessage = (message) => {
        const bytes = messageBytes(message);
        if (bytes) {
          onData(bytes);
          return;
        }
        if (typeof message === 'object' && message !== null && (message as { type?: unknown }).type === 'exit') {
          // The host's last message to a view: the channel is done.
          terminalChannels.delete(viewId);
          onOutput.close();
          const code = (message as { code?: unknown }).code;
          onExit(typeof code === 'number' ? code : null);
        }
      };
      terminalChannels.set(viewId, onOutput);
      const result = await invoke<Record<string, unknown>>(c.localTerminalOpen, {
        root,
        name: options.name ?? null,
        cwd: options.cwd ?? null,
        cols: options.cols,
        rows: options.rows,
        viewId,
        onOutput,
      }).catch((error: unknown) => {
        terminalChannels.delete(viewId);
        onOutput.close();
        throw error;
      });
      return { ...result, viewId };
    },
    terminalInput: (root, name, data) => invoke(c.localTerminalInput, { root, name, data }),
    terminalResize: (root, name, cols, rows) => invoke(c.localTerminalResize, { root, name, cols, rows }),
    terminalAck: (root, name, viewId, bytes) => invoke(c.localTerminalAck, { root, name, viewId, bytes }),
    terminalDetach(root, name, viewId) {
      // The view ends here, whatever the host answers: stop delivery and let the channel go.
      terminalChannels.get(viewId)?.close();
      terminalChannels.delete(viewId);
      return invoke(c.localTerminalDetach, { root, name, viewId });
    },
    closeTerminal: (root, name) => invoke(c.localTerminalClose, { root, name }),
  };
}
