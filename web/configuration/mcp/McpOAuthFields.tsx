// The OAuth client settings of a URL server, HTTP or SSE (the server form and the OAuth settings sheet) and
// the rows of values kept on this computer behind the lock.
import { LockIcon, PlusIcon, XIcon } from 'lucide-react';
import { useId } from 'react';
import { Button, Input, RadioGroup, RadioGroupItem, Switch } from '../../shell';
import { Field } from '../../shell/ui';
import { callbackUrlOf, defaultSecretVariable, parseCallbackPort, type OAuthForm } from './mcpOAuth';
import type { SecretRow } from './mcpForm';

export interface OAuthFieldsProps {
  value: OAuthForm;
  serverName: string;
  /** The runtime keeps a client secret for this server. */
  secretSaved: boolean;
  /** "{name} also uses this port." for another server of the file. */
  clash: string | null;
  onChange(next: OAuthForm): void;
}

export function OAuthFields({ value, serverName, secretSaved, clash, onChange }: OAuthFieldsProps) {
  const ids = useId();
  const set = (patch: Partial<OAuthForm>) => onChange({ ...value, ...patch });
  const port = parseCallbackPort(value.port);
  return (
    <div className="flex flex-col gap-3 rounded-md border border-border p-3" data-testid="mcp-oauth-settings">
      <label className="flex items-center gap-2 text-[13px]">
        <Switch checked={value.own} onCheckedChange={(own) => set({ own, secretVariable: value.secretVariable || defaultSecretVariable(serverName) })} />
        Use my own OAuth client
      </label>
      {!value.own && <p className="text-[12px] text-muted-foreground">The app registers itself with the server’s sign-in.</p>}
      {value.own && (
        <>
          <Field label="Client ID" htmlFor={`${ids}-client`}>
            <Input id={`${ids}-client`} className="font-mono" value={value.clientId} onChange={(e) => set({ clientId: e.target.value })} autoComplete="off" />
          </Field>
          <Field label="Client secret">
            <RadioGroup value={value.secretMode} onValueChange={(v) => set({ secretMode: v as OAuthForm['secretMode'] })} className="flex gap-4" aria-label="Client secret">
              <label className="flex items-center gap-2 text-[13px]">
                <RadioGroupItem value="typed" /> Kept on this computer
              </label>
              <label className="flex items-center gap-2 text-[13px]">
                <RadioGroupItem value="variable" /> From an environment variable
              </label>
            </RadioGroup>
          </Field>
          {value.secretMode === 'typed' ? (
            <Field label="Secret" htmlFor={`${ids}-secret`} hint={secretSaved ? 'Leave empty to keep the saved one.' : 'Kept with the server’s sign-in, never in the file.'}>
              <Input
                id={`${ids}-secret`}
                type="password"
                autoComplete="off"
                placeholder={secretSaved ? 'Saved' : ''}
                value={value.clientSecret}
                onChange={(e) => set({ clientSecret: e.target.value })}
              />
            </Field>
          ) : (
            <Field label="Variable" htmlFor={`${ids}-variable`} hint={`Written as \${${value.secretVariable.replace(/^\$\{|\}$/g, '') || defaultSecretVariable(serverName)}}.`}>
              <Input id={`${ids}-variable`} className="font-mono" value={value.secretVariable} onChange={(e) => set({ secretVariable: e.target.value })} autoComplete="off" />
            </Field>
          )}
          <Field
            label="Callback port"
            htmlFor={`${ids}-port`}
            hint={port.ok ? `Redirect URI to register: ${callbackUrlOf(port.port)}` : port.message}
            error={clash}
          >
            <Input id={`${ids}-port`} inputMode="numeric" className="w-32 font-mono" value={value.port} onChange={(e) => set({ port: e.target.value })} />
          </Field>
          <Field label="Scopes" htmlFor={`${ids}-scope`} hint="Empty asks for what the server advertises.">
            <Input id={`${ids}-scope`} className="font-mono" value={value.scope} onChange={(e) => set({ scope: e.target.value })} />
          </Field>
        </>
      )}
    </div>
  );
}

export interface SecretRowsProps {
  rows: SecretRow[];
  /** "environment value" or "header". */
  noun: string;
  onChange(rows: SecretRow[]): void;
}

export function SecretRows({ rows, noun, onChange }: SecretRowsProps) {
  const update = (index: number, patch: Partial<SecretRow>) => onChange(rows.map((r, i) => (i === index ? { ...r, ...patch } : r)));
  return (
    <div className="flex flex-col gap-2" data-testid="mcp-secret-rows">
      {rows.map((row, index) => (
        <div key={index} className="flex items-center gap-2">
          <LockIcon className="size-4 shrink-0 text-muted-foreground" aria-label="Kept on this computer" />
          <Input aria-label={`Secret ${noun} name`} className="w-40 font-mono" value={row.name} onChange={(e) => update(index, { name: e.target.value })} autoComplete="off" />
          <Input
            aria-label={`Value of ${row.name || `secret ${noun}`}`}
            type="password"
            autoComplete="off"
            placeholder={row.saved ? 'Saved · leave empty to keep' : 'Value'}
            value={row.value}
            onChange={(e) => update(index, { value: e.target.value })}
          />
          <Button type="button" variant="ghost" size="icon" aria-label={`Turn the lock off for ${row.name || noun}`} onClick={() => onChange(rows.filter((_, i) => i !== index))}>
            <XIcon aria-hidden />
          </Button>
        </div>
      ))}
      <Button type="button" variant="outline" size="sm" className="self-start" onClick={() => onChange([...rows, { name: '', value: '', saved: false }])}>
        <PlusIcon aria-hidden />
        Secret {noun}
      </Button>
    </div>
  );
}
