// Adds a server through the runtime, or edits one entry of its file in place (the file read
// again when the form opens, written with that revision).
import { useEffect, useId, useState } from 'react';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, isObject, RadioGroup, RadioGroupItem } from '../../shell';
import { Field, InlineError, Textarea } from '../../shell/ui';
import { conflictOf, localMcpApi, mcpErrorText, type McpConfigFile, type McpFolder, type McpServer } from './localMcpApi';
import { OAuthFields, SecretRows } from './McpOAuthFields';
import { EMPTY_FORM, FORM_KEYS, formOf, validateMcpServerForm, type FormEntry, type McpKind, type McpServerForm } from './mcpForm';
import { mergeOAuth, parseCallbackPort, portClash } from './mcpOAuth';
import { ownEntry, putEntry, rewriteServers, serversOf } from './mcpText';

export interface McpServerDialogProps {
  open: boolean;
  folder: McpFolder;
  folderName: string | null;
  /** The server to edit; null adds one. */
  server: McpServer | null;
  onClose(): void;
  /** `signIn`: the server signs in with OAuth and should do so now; `failed`: the message is a failure. */
  onDone(message: string, name: string, options?: { signIn?: boolean; failed?: boolean }): void;
}

const errorText = (e: unknown) => mcpErrorText(e, 'unknown error');

/** Keeps the typed values and forgets the removed ones; answers the first failure. */
async function keepSecrets(folder: McpFolder, name: string, checked: FormEntry): Promise<unknown> {
  for (const { key, value } of checked.secrets) {
    try {
      await localMcpApi.setSecret(folder, name, key, value);
    } catch (e) {
      return e;
    }
  }
  return null;
}

const KINDS: { id: McpKind; label: string; hint: string }[] = [
  { id: 'command', label: 'Command', hint: 'Started on this computer' },
  { id: 'http', label: 'HTTP', hint: 'Reached at a URL' },
  { id: 'sse', label: 'SSE', hint: 'Older URL servers' },
];

export function McpServerDialog({ open, folder, folderName, server, onClose, onDone }: McpServerDialogProps) {
  const ids = useId();
  const [form, setForm] = useState<McpServerForm>(EMPTY_FORM);
  const [file, setFile] = useState<McpConfigFile | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Once the file is written, the form edits what was written: a later step that failed is tried
  // again over it, not over the file as it was when the form opened (which would read as a change
  // made outside the app), and a rename is then the new name's.
  const [written, setWritten] = useState<{ file: McpConfigFile; name: string } | null>(null);
  const editing = server !== null;

  useEffect(() => {
    if (!open || !server) return;
    let live = true;
    localMcpApi.read(folder).then(
      (read) => {
        if (!live) return;
        const entry = ownEntry(serversOf(read.text), server.name);
        if (!isObject(entry) || (server.file !== null && server.file !== read.path)) {
          setError(`${server.name} is defined in ${server.file ?? 'another file'}: edit it there (Edit mcp.json opens this folder’s own file only).`);
          return;
        }
        setFile(read);
        setForm(formOf(server.name, entry, server.secrets.filter((x) => x.saved).map((x) => x.key)));
      },
      () => live && setError('Its file could not be read.'),
    );
    return () => {
      live = false;
    };
  }, [open, folder, server]);

  const checked = validateMcpServerForm(form);
  const set = (patch: Partial<McpServerForm>) => setForm((f) => ({ ...f, ...patch }));
  const clientSecretSaved = server?.oauth?.clientSecret === 'saved';
  const base = written ?? (file && server ? { file, name: server.name } : null);
  const fileServers = base ? serversOf(base.file.text) : {};
  const kept = base ? ownEntry(fileServers, base.name) : undefined;
  const oldEntry = isObject(kept) ? kept : null;
  const port = parseCallbackPort(form.oauth.port);
  const clash = form.auth === 'oauth' && form.oauth.own && port.ok ? portClash(fileServers, server?.name ?? form.name.trim(), port.port) : null;

  // Why an edit needs values typed again: saved ones belong to the old name, URL or client id.
  const retypeNeeded = (next: FormEntry): string | null => {
    if (!server) return null;
    const renamed = next.name !== (base?.name ?? server.name);
    if (renamed) {
      const untyped = form.secrets.find((r) => r.saved && r.value === '');
      if (untyped) return `Type the value of ${untyped.name.trim()}, or turn its lock off. Saved values are kept for its old name only.`;
    }
    const oldOauth = (oldEntry?.oauth ?? {}) as Record<string, unknown>;
    const newOauth = (next.entry.oauth ?? {}) as Record<string, unknown>;
    const changed = renamed || oldEntry?.url !== next.entry.url || oldOauth.clientId !== newOauth.clientId;
    if (clientSecretSaved && changed && newOauth.clientId !== undefined && newOauth.clientSecret === undefined && next.clientSecret === null)
      return 'Type the client secret again: the saved one is for its old name, URL or client ID.';
    return null;
  };

  const submit = async () => {
    if (!checked.ok) return setError(checked.message);
    const retype = retypeNeeded(checked);
    if (retype) return setError(retype);
    setBusy(true);
    setError(null);
    const signsIn = checked.entry.url !== undefined && checked.entry.headers === undefined && form.auth === 'oauth';
    try {
      if (!server) {
        await localMcpApi.add(folder, checked.name, checked.entry);
        const secretFailure = await keepSecrets(folder, checked.name, checked);
        if (secretFailure !== null) {
          onDone(`${checked.name} was added, but a secret value was not saved (${errorText(secretFailure)}). Type it again in Edit.`, checked.name, { failed: true });
          return;
        }
        if (checked.clientSecret !== null) {
          try {
            await localMcpApi.setClientSecret(folder, checked.name, checked.clientSecret);
          } catch (e) {
            onDone(`${checked.name} was added, but its client secret was not saved (${errorText(e)}). Set it in its OAuth settings.`, checked.name, { failed: true });
            return;
          }
        }
        onDone(`${checked.name} added.`, checked.name, { signIn: signsIn });
        return;
      }
      if (!base) return;
      const entry = { ...checked.entry };
      const oauth = mergeOAuth(oldEntry?.oauth, (checked.entry.oauth as Record<string, unknown> | undefined) ?? null);
      if (oauth && form.kind !== 'command') entry.oauth = oauth;
      else delete entry.oauth;
      let text: string;
      try {
        text = rewriteServers(base.file.text, (servers) => putEntry(servers, checked.name, entry, base.name, FORM_KEYS));
      } catch (e) {
        const message = e instanceof Error ? e.message : '';
        setError(message.startsWith('Another server') ? message : 'Its file is not valid JSON any more: fix it in Edit mcp.json.');
        return;
      }
      const renamed = checked.name !== base.name;
      // The file first: until it is written, everything kept for the old name stays, so a
      // failed write (a conflict, a full disk) loses nothing.
      setWritten({ file: await localMcpApi.write(text, base.file.revision, folder), name: checked.name });
      if (renamed) {
        for (const key of form.savedSecrets) await localMcpApi.setSecret(folder, base.name, key, null).catch(() => {});
        if (clientSecretSaved) await localMcpApi.setClientSecret(folder, base.name, null).catch(() => {});
      }
      // The file is saved: what fails from here on is said as a later step's failure.
      // A new client secret replaces the saved one under the same name.
      if (checked.clientSecret !== null) {
        try {
          await localMcpApi.setClientSecret(folder, checked.name, checked.clientSecret);
        } catch (e) {
          setError(`${checked.name} was saved, but its client secret was not saved (${errorText(e)}). Save again, or set it in its OAuth settings.`);
          return;
        }
      }
      const kept = renamed ? { ...checked, secrets: checked.secrets.filter((x) => x.value !== null) } : checked;
      const secretFailure = await keepSecrets(folder, checked.name, kept);
      if (secretFailure !== null) {
        setError(`${checked.name} was saved, but a secret value was not saved (${errorText(secretFailure)}). Save again to keep it.`);
        return;
      }
      onDone(`${checked.name} saved. Changes reach new local tasks.`, checked.name);
    } catch (e) {
      if (conflictOf(e)) setError('Its file was changed outside the app since this opened: close and open it again.');
      else setError(mcpErrorText(e, server ? 'The changes could not be saved.' : 'The server could not be added.'));
    } finally {
      setBusy(false);
    }
  };

  // Closed after its file was written: the list is told, with what did not follow.
  const close = () => (written ? onDone(error ?? `${written.name} saved. Changes reach new local tasks.`, written.name, error ? { failed: true } : undefined) : onClose());
  const path = file?.path ?? (folder === null ? '~/.vantorelle/mcp.json' : `${folder}/.vantorelle/mcp.json`);
  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
      <DialogContent className="max-h-[92vh] max-w-lg overflow-y-auto">
        <DialogHeader>
          <DialogTitle>{editing ? `Edit ${server.name}` : 'Add MCP server'}</DialogTitle>
          <DialogDescription>
            For local tasks {folder === null ? 'in every folder' : `in ${folderName ?? folder}`} · <span className="font-mono text-[12px]">{path}</span>
          </DialogDescription>
        </DialogHeader>
        <form
          className="flex flex-col gap-4"
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
        >
          <Field label="Name" htmlFor={`${ids}-name`} hint={`Letters, digits, _ and -. Tools appear as mcp__${form.name.trim() || '{name}'}__…`}>
            <Input id={`${ids}-name`} value={form.name} onChange={(e) => set({ name: e.target.value })} autoComplete="off" />
          </Field>
          <Field label="Description" htmlFor={`${ids}-description`}>
            <Input id={`${ids}-description`} value={form.description} onChange={(e) => set({ description: e.target.value })} />
          </Field>
          <Field label="Kind">
            <RadioGroup value={form.kind} onValueChange={(v) => set({ kind: v as McpKind })} className="grid grid-cols-3 gap-2" aria-label="Kind">
              {KINDS.map((k) => (
                <label key={k.id} className="flex cursor-pointer items-start gap-2 rounded-md border border-border p-2 text-[13px] has-[[data-state=checked]]:border-primary">
                  <RadioGroupItem value={k.id} className="mt-0.5" />
                  <span>
                    <span className="block font-medium">{k.label}</span>
                    <span className="block text-[12px] text-muted-foreground">{k.hint}</span>
                  </span>
                </label>
              ))}
            </RadioGroup>
          </Field>
          {form.kind === 'command' ? (
            <>
              <Field label="Command" htmlFor={`${ids}-command`} hint="Split like a shell line: quotes group words; nothing runs through a shell.">
                <Input id={`${ids}-command`} className="font-mono" placeholder="npx -y <package>" value={form.commandLine} onChange={(e) => set({ commandLine: e.target.value })} />
              </Field>
              <Field label="Environment" htmlFor={`${ids}-env`} hint="One KEY=value a line; ${VAR} reads your environment.">
                <Textarea id={`${ids}-env`} className="font-mono" rows={3} value={form.env} onChange={(e) => set({ env: e.target.value })} />
              </Field>
              <SecretRows rows={form.secrets} noun="environment value" onChange={(secrets) => set({ secrets })} />
            </>
          ) : (
            <>
              <Field label="URL" htmlFor={`${ids}-url`}>
                <Input id={`${ids}-url`} className="font-mono" placeholder="https://" value={form.url} onChange={(e) => set({ url: e.target.value })} />
              </Field>
              <Field label="Authentication">
                <RadioGroup value={form.auth} onValueChange={(v) => set({ auth: v as McpServerForm['auth'] })} className="flex gap-4" aria-label="Authentication">
                  <label className="flex items-center gap-2 text-[13px]">
                    <RadioGroupItem value="none" /> None · No sign-in needed
                  </label>
                  <label className="flex items-center gap-2 text-[13px]">
                    <RadioGroupItem value="oauth" /> OAuth · Sign in in your browser
                  </label>
                  <label className="flex items-center gap-2 text-[13px]">
                    <RadioGroupItem value="headers" /> API key · Fixed request headers
                  </label>
                </RadioGroup>
              </Field>
              {form.auth === 'headers' && (
                <Field label="Headers" htmlFor={`${ids}-headers`} hint="One Name: value a line; ${VAR} reads your environment.">
                  <Textarea id={`${ids}-headers`} className="font-mono" rows={3} value={form.headers} onChange={(e) => set({ headers: e.target.value })} />
                </Field>
              )}
              {form.auth === 'headers' && <SecretRows rows={form.secrets} noun="header" onChange={(secrets) => set({ secrets })} />}
              {form.auth === 'oauth' && (
                <OAuthFields value={form.oauth} serverName={form.name.trim()} secretSaved={clientSecretSaved} clash={clash} onChange={(oauth) => set({ oauth })} />
              )}
            </>
          )}
          {checked.ok &&
            checked.warnings.map((w) => (
              <p key={w} className="text-[12px] text-amber-700 dark:text-amber-400">
                {w}
              </p>
            ))}
          <InlineError>{error}</InlineError>
          <DialogFooter className="items-center gap-2">
            <p className="mr-auto text-[12px] text-muted-foreground">Runs on this computer. Add only servers you trust.</p>
            <Button type="button" variant="outline" onClick={close}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy || (editing && file === null)}>
              {busy ? 'Saving…' : editing ? 'Save' : 'Add server'}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
