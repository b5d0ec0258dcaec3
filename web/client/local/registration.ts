// Which local runtime the page has. The desktop bridge names it at start-up (the port it opens
// the runtime through and the task library's folder); the runtime host, with the transport and
// connection under it, is made from that at its first use and loads with it, so none of it is
// part of the page's start-up script. Tests register a host of their own.

import type { RuntimePort } from './connection';
import type { LocalRuntimeHost } from './host';

export interface LocalRuntimeSetup {
  readonly openPort: () => RuntimePort;
  /** The folder of the task library, where calls that belong to no task open the runtime. */
  readonly libraryDir: string;
}

let setup: LocalRuntimeSetup | null = null;
let host: LocalRuntimeHost | null = null;

/** Names the local runtime (null: none, as in a browser page or an app without local runs). */
export function registerLocalRuntime(value: LocalRuntimeSetup | null): void {
  setup = value;
  host = null;
}

/** The host in use, made from the named setup or registered as it is. */
export function registeredHost(): { setup: LocalRuntimeSetup | null; host: LocalRuntimeHost | null } {
  return { setup, host };
}

export function setRegisteredHost(value: LocalRuntimeHost | null): void {
  host = value;
  setup = null;
}
