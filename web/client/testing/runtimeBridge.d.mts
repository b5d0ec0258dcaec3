import type { RuntimePort } from '../local/connection';

export const RUNTIME_EXE: string;
export function runtimeBuilt(): boolean;

export interface BridgePort extends RuntimePort {
  readonly pid: number | undefined;
  readonly stderr: string;
  kill(): Promise<void>;
}

export interface RuntimeBridge {
  openPort(): BridgePort;
  home: string;
  dispose(): Promise<void>;
}

export function createRuntimeBridge(options: { gatewayUrl: string; token?: string }): RuntimeBridge;

export function makeFolder(files?: Record<string, string>): { path: string; remove(): void };
