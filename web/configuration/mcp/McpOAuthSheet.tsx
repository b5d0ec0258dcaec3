// "OAuth sign-in · {name}": a server's own OAuth client settings, rewritten in its entry (the
// file read when the sheet opens, written with that revision), then a sign-in.
import { useEffect, useState } from 'react';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, isObject } from '../../shell';
import { InlineError } from '../../shell/ui';
import { conflictOf, localMcpApi, mcpErrorText, type McpConfigFile, type McpFolder, type McpServer } from './localMcpApi';
import { OAuthFields } from './McpOAuthFields';
import { EMPTY_OAUTH, mergeOAuth, oauthFormOf, parseCallbackPort, portClash, validateOAuthForm, type OAuthForm } from './mcpOAuth';
import { ownEntry, rewriteServers, serversOf } from './mcpText';

export interface McpOAuthSheetProps {
  folder: McpFolder;
  server: McpServer;
  onClose(): void;
  /** Saved: the listing signs in next. */
  onSaved(message: string): void;
}

const errorText = (e: unknown) => mcpErrorText(e, 'unknown error');

export function McpOAuthSheet({ folder, server, onClose, onSaved }: McpOAuthSheetProps) {
  const [file, setFile] = useState<McpConfigFile | null>(null);
  const [form, setForm] = useState<OAuthForm>(EMPTY_OAUTH);
  const [before, setBefore] = useState<OAuthForm>(EMPTY_OAUTH);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    localMcpApi.read(folder).then(
      (read) => {
        if (!live) return;
        const entry = ownEntry(serversOf(read.text), server.name);
        if (!isObject(entry) || (server.file !== null && server.file !== read.path)) {
          setError(`${server.name} is defined in ${server.file ?? 'another file'}: edit it there (Edit mcp.json opens this folder’s own file only).`);
          return;
        }
        const settings = oauthFormOf(entry.oauth, server.name);
        setFile(read);
        setForm(settings);
        setBefore(settings);
      },
      () => live && setError('Its file could not be read.'),
    );
    return () => {
      live = false;
    };
  }, [folder, server]);

  const secretSaved = server.oauth?.clientSecret === 'saved';
  const port = parseCallbackPort(form.port);
  const clash = file && form.own && port.ok ? portClash(serversOf(file.text), server.name, port.port) : null;

  // Once the file is written, later steps that fail are retried over what was written, not over
  // the file as it was when the sheet opened (which would read as a change made outside the app).
  const [written, setWritten] = useState<McpConfigFile | null>(null);
  const [signedOut, setSignedOut] = useState(false);
  const [signOutFailed, setSignOutFailed] = useState(false);

  /** The steps after the write: sign out of the old client, then keep or forget its secret. */
  const afterWrite = async (checked: { clientSecret: string | null }, clientChanged: boolean, secretApplies: boolean) => {
    if (server.oauth?.signedIn && clientChanged && !signedOut) {
      try {
        await localMcpApi.signOut(folder, server.name);
      } catch (e) {
        setSignOutFailed(true);
        setError(`${server.name}’s OAuth settings were saved, but signing out of its old client failed (${errorText(e)}). The new client is in its file: sign out again.`);
        return;
      }
      setSignedOut(true);
      setSignOutFailed(false);
    }
    try {
      // A new client secret replaces the saved one; without one, a saved secret that no longer applies goes.
      if (checked.clientSecret !== null) await localMcpApi.setClientSecret(folder, server.name, checked.clientSecret);
      else if (secretSaved && !secretApplies) await localMcpApi.setClientSecret(folder, server.name, null);
    } catch (e) {
      setError(
        checked.clientSecret !== null
          ? `${server.name}’s OAuth settings were saved, but its client secret was not saved (${errorText(e)}). Save again to keep it.`
          : `${server.name}’s OAuth settings were saved, but the client secret of its old client was not removed (${errorText(e)}). Save again to remove it.`,
      );
      return;
    }
    onSaved(`${server.name}’s OAuth settings saved. Signing in…`);
  };

  const checkedForm = () => {
    const checked = validateOAuthForm(form);
    const clientChanged = form.own !== before.own || form.clientId.trim() !== before.clientId.trim();
    const secretApplies = form.own && form.secretMode === 'typed' && !clientChanged;
    return { checked, clientChanged, secretApplies };
  };

  const save = async () => {
    const base = written ?? file;
    if (!base) return;
    const { checked, clientChanged, secretApplies } = checkedForm();
    if (!checked.ok) return setError(checked.message);
    if (secretSaved && clientChanged && form.own && form.secretMode === 'typed' && checked.clientSecret === null)
      return setError('Type the client secret of the new client ID: the saved one is for the old one.');
    let text: string;
    try {
      text = rewriteServers(base.text, (servers) => {
        const entry = ownEntry(servers, server.name);
        if (!isObject(entry)) throw new Error('gone');
        const oauth = mergeOAuth(entry.oauth, checked.oauth);
        // "oauth" keeps its place in the entry; a new one goes last.
        const entries = Object.entries(entry).filter(([key]) => oauth !== null || key !== 'oauth');
        if (oauth !== null && !('oauth' in entry)) entries.push(['oauth', oauth]);
        return { ...servers, [server.name]: Object.fromEntries(entries.map(([key, value]) => [key, key === 'oauth' ? oauth : value])) };
      });
    } catch {
      return setError('Its file is not valid JSON any more: fix it in Edit mcp.json.');
    }
    setBusy(true);
    setError(null);
    try {
      // The file first: a failed write (a conflict, a full disk) leaves the sign-in and the
      // saved client secret as they were.
      try {
        setWritten(await localMcpApi.write(text, base.revision, folder));
      } catch (e) {
        if (conflictOf(e)) setError('Its file was changed outside the app since this opened: close and open it again.');
        else setError(mcpErrorText(e, 'The settings could not be saved.'));
        return;
      }
      await afterWrite(checked, clientChanged, secretApplies);
    } finally {
      setBusy(false);
    }
  };

  const signOutAgain = async () => {
    const { checked, clientChanged, secretApplies } = checkedForm();
    if (!checked.ok) return;
    setBusy(true);
    setError(null);
    try {
      await afterWrite(checked, clientChanged, secretApplies);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onOpenChange={(next) => !next && onClose()}>
      <DialogContent className="max-h-[92vh] max-w-lg overflow-y-auto">
        <DialogHeader>
          <DialogTitle>OAuth sign-in · {server.name}</DialogTitle>
          <DialogDescription>
            <span className="font-mono text-[12px]">{server.target}</span>
          </DialogDescription>
        </DialogHeader>
        <form
          className="flex flex-col gap-4"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <OAuthFields value={form} serverName={server.name} secretSaved={secretSaved} clash={clash} onChange={setForm} />
          <InlineError>{error}</InlineError>
          <DialogFooter>
            <Button type="button" variant="outline" onClick={onClose}>
              Cancel
            </Button>
            {signOutFailed && (
              <Button type="button" variant="outline" disabled={busy} onClick={() => void signOutAgain()}>
                Sign out again
              </Button>
            )}
            <Button type="submit" disabled={busy || file === null}>
              {busy ? 'Saving…' : 'Save and sign in'}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
