import { describe, expect, it } from 'vitest';
import { headersFile, releasePolicy } from './deploymentHeaders.mjs';

describe('the web deployment header file', () => {
  it('holds the release policy of the manifest for every path, with the deployment values filled in', () => {
    const app = { csp: [{ name: 'default-src', sources: ["'self'"] }, { name: 'connect-src', sources: ['ipc:', 'https://${bridge}'] }] };
    const policy = releasePolicy(app, { bridge: 'bridge.example' });
    expect(policy).toBe("default-src 'self'; connect-src ipc: https://bridge.example");
    expect(headersFile(policy)).toBe(`/*\n  Content-Security-Policy: ${policy}\n  X-Content-Type-Options: nosniff\n`);
    expect(() => releasePolicy(app, {})).toThrow('manifest/deployment.json does not define');
  });

  it('of the real manifest names no value left to fill', () => {
    const text = headersFile();
    expect(text).toMatch(/^\/\*\n {2}Content-Security-Policy: base-uri 'self'; connect-src ipc: /);
    expect(text).not.toContain('${');
  });
});
