import { useState } from 'react';
// eslint-disable-next-line import-x/no-restricted-paths -- the placeholder page, replaced by the app root
import { hostConfig, invoke, type HostConfig } from '../framework';

type CommandState =
  | { status: 'idle' }
  | { status: 'running' }
  | { status: 'answered'; value: unknown }
  | { status: 'failed'; error: unknown };

function text(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  if (value instanceof Uint8Array) return `${String(value.byteLength)} bytes`;
  return JSON.stringify(value) ?? String(value);
}

function field(config: HostConfig, key: string): string {
  const value = config[key];
  return typeof value === 'string' && value !== '' ? value : 'unknown';
}

function Environment({ config }: { config: HostConfig | null }) {
  if (!config) {
    return (
      <p className="notice" role="status">
        No desktop configuration was provided. This page is meant to run inside the Vantorelle desktop app.
      </p>
    );
  }
  return (
    <dl className="facts">
      <dt>Environment</dt>
      <dd>{field(config, 'environment')}</dd>
      <dt>Version</dt>
      <dd>{field(config, 'appVersion')}</dd>
      <dt>Platform</dt>
      <dd>{`${field(config, 'os')}-${field(config, 'arch')}`}</dd>
    </dl>
  );
}

function Outcome({ state }: { state: CommandState }) {
  switch (state.status) {
    case 'idle':
      return null;
    case 'running':
      return <p className="outcome">Checking…</p>;
    case 'answered':
      return <p className="outcome">Answer: {text(state.value)}</p>;
    case 'failed':
      return (
        <p className="outcome error" role="alert">
          Error: {text(state.error)}
        </p>
      );
  }
}

export function App() {
  const [config] = useState(hostConfig);
  const [state, setState] = useState<CommandState>({ status: 'idle' });

  const checkForUpdate = () => {
    setState({ status: 'running' });
    invoke<unknown>('update_pending').then(
      (value) => setState({ status: 'answered', value }),
      (error: unknown) => setState({ status: 'failed', error }),
    );
  };

  return (
    <main className="app">
      <h1>Vantorelle</h1>
      <Environment config={config} />
      <button type="button" onClick={checkForUpdate} disabled={state.status === 'running'}>
        Check for update
      </button>
      <Outcome state={state} />
    </main>
  );
}
