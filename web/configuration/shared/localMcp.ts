// Whether this app has the local MCP servers: both the Customize screen (its "This computer" tab)
// and the section itself ask it.
import { getPlatform } from '../../shell';

/** A task library folder and the mcp.json commands. */
export function localMcpAvailable(): boolean {
  let runs;
  try {
    runs = getPlatform().localRuns;
  } catch {
    return false;
  }
  return runs !== undefined && runs.libraryDir !== '' && typeof runs.readMcpConfig === 'function' && typeof runs.openMcpConfig === 'function';
}
