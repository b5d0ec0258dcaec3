import { describe, expect, it } from 'vitest';
import { readHostConfig, registrationUrl } from './config';

const injected = {
  environment: 'production',
  apiBaseUrl: 'https://api.build-setting.test/vantorelle-api/',
  serverUrl: 'https://api.build-setting.test/',
  identityUrl: 'https://id.build-setting.test',
  webOrigin: 'https://app.build-setting.test',
  settingsUrl: 'https://app.build-setting.test/settings',
  dashboardUrl: 'https://app.build-setting.test/dashboard',
  appVersion: '1.0.0',
  os: 'linux',
  arch: 'x64',
  localRuns: null,
};

describe('hosts of the page', () => {
  it.each(['production', 'preproduction', 'staging', 'development'])(
    'take the sign-up address of %s from the injected configuration, not a table of their own',
    (environment) => {
      const config = readHostConfig({ ...injected, environment });
      expect(config.webOrigin).toBe('https://app.build-setting.test');
      expect(registrationUrl(config)).toBe('https://app.build-setting.test/register');
    },
  );

  it('falls back to the dashboard origin when no web origin is injected', () => {
    const older: Record<string, unknown> = { ...injected, dashboardUrl: 'http://127.0.0.1:8787/dashboard' };
    delete older.webOrigin;
    const config = readHostConfig(older);
    expect(registrationUrl(config)).toBe('http://127.0.0.1:8787/register');
  });
});
