import { describe, expect, it } from 'vitest';
import { CONFIG_MISSING, readHostConfig, registrationUrl } from './config';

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

describe('readHostConfig', () => {
  const full = {
    environment: 'production',
    apiBaseUrl: 'https://api.test/',
    serverUrl: 'https://server.test/',
    identityUrl: 'https://id.test',
    webOrigin: 'https://app.test',
    settingsUrl: 'https://app.test/settings',
    dashboardUrl: 'https://app.test/dashboard',
    os: 'linux',
    localRuns: null,
  };

  it.each([
    { name: 'every member as given, unknown ones left out', raw: { ...full, appVersion: '1.0.0', arch: 'x64' }, expected: full },
    {
      name: 'optional texts missing or not text read as empty',
      raw: { environment: 'staging', apiBaseUrl: 'a', serverUrl: 's', identityUrl: 7, os: null },
      expected: { environment: 'staging', apiBaseUrl: 'a', serverUrl: 's', identityUrl: '', webOrigin: '', settingsUrl: '', dashboardUrl: '', os: '', localRuns: null },
    },
    { name: 'local runs with their library folder, other keys left out', raw: { ...full, localRuns: { libraryDir: '/lib', extra: 1 } }, expected: { ...full, localRuns: { libraryDir: '/lib' } } },
    { name: 'local runs missing', raw: { ...full, localRuns: undefined }, expected: full },
    { name: 'local runs without a text library folder', raw: { ...full, localRuns: { libraryDir: 3 } }, expected: full },
    { name: 'local runs not an object', raw: { ...full, localRuns: 'yes' }, expected: full },
  ])('$name', ({ raw, expected }) => {
    expect(readHostConfig(raw)).toEqual(expected);
  });

  it.each([
    { raw: undefined, message: CONFIG_MISSING },
    { raw: 'config', message: CONFIG_MISSING },
    { raw: { ...full, environment: 1 }, message: 'Vantorelle desktop config is invalid: environment' },
    { raw: { os: 'linux' }, message: 'Vantorelle desktop config is invalid: environment, apiBaseUrl, serverUrl' },
  ])('refuses $raw', ({ raw, message }) => {
    expect(() => readHostConfig(raw)).toThrow(message);
  });
});
