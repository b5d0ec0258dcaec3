export interface Cloud {
  apiBaseUrl: string;
  origin: string;
  addScripts(scripts: Record<string, unknown[]>): Promise<unknown>;
  setFaults(threadId: string, faults: { stream?: Record<string, unknown>; runs?: Record<string, unknown>; messages?: Record<string, unknown> }): Promise<unknown>;
  setLimits(limits: { maxActiveRuns: number }): Promise<unknown>;
  inspect(threadId: string): Promise<{ connections: number; frames: number; runs: { id: string; status: string; events: number }[] }>;
  close(): Promise<void>;
}
/** `gatewayOpen`: the model gateway takes any non-empty bearer token. */
export function startCloud(options?: { gatewayOpen?: boolean }): Promise<Cloud>;
