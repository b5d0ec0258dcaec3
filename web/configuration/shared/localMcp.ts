// Whether this app has the local MCP servers: both the Customize screen (its "This computer" tab)
// and the section itself ask it, and the section's calls reach the platform's local runs here.
import { getPlatform, type Platform } from '../../shell';

/** The platform's local runs, or undefined in an app without them (or before the platform is set). */
export function localRuns(): Platform['localRuns'] {
  try {
    return getPlatform().localRuns;
  } catch {
    return undefined;
  }
}

/** A task library folder and the mcp.json commands. */
export function localMcpAvailable(): boolean {
  const runs = localRuns();
  return runs !== undefined && runs.libraryDir !== '' && typeof runs.readMcpConfig === 'function' && typeof runs.openMcpConfig === 'function';
}
