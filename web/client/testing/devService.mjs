// Starts the dev service in this process on free ports, for tests that talk
// to the cloud routes with Node's fetch.
import { startDevService } from '../../../tools/dev-service/src/app.mjs';

export async function startCloud(options = {}) {
  const service = await startDevService({ port: 0, tlsPort: 0, gatewayOpen: options.gatewayOpen === true });
  const origin = `http://127.0.0.1:${service.info.port}`;
  const post = async (path, body) => {
    const response = await fetch(`${origin}${path}`, { method: 'POST', body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  return {
    apiBaseUrl: `${service.info.apiBaseUrl}v1`,
    origin,
    /** Adds gateway scripts: {name: [steps]}. */
    addScripts: (scripts) => post('/_test/gateway/scripts', scripts),
    /** Merges faults into a thread's: {stream: {...}, runs: {...}, messages: {...}}. */
    setFaults: (threadId, faults) => post(`/_dev/agent/threads/${encodeURIComponent(threadId)}/faults`, faults),
    setLimits: (limits) => post('/_dev/agent/limits', limits),
    inspect: async (threadId) => (await fetch(`${origin}/_dev/agent/threads/${encodeURIComponent(threadId)}`)).json(),
    close: () => service.close(),
  };
}
