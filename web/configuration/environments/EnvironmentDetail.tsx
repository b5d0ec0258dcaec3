import { ArrowLeftIcon, FolderIcon, GitBranchIcon, InfoIcon, KeyRoundIcon, LoaderCircleIcon, PencilIcon, StarIcon, TerminalIcon, Trash2Icon, TriangleAlertIcon, WrenchIcon } from 'lucide-react';
import { useCallback, useState, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import { Badge, Button, environmentsApi, Skeleton, useAuth, useCachedResource } from '../../shell';
import { userIdOf } from '../shared/roles';
import { Card, ConfirmDialog, LoadError } from '../../shell/ui';
import { Fact, Screen, ScreenHeader, Section } from '../shared/screen';
import { useInterval } from '../shared/timers';
import { BuildLogView } from './BuildLogView';
import { environmentKey, forgetEnvironment } from './cacheKeys';
import { formatDate, StatusBadge } from './EnvironmentsPage';
import { canManage, environmentErrorMessage, errorNote, isBuilding, normaliseEnvironment, SCOPE_LABELS, wasUpdated, type Environment, type Person } from './model';

const LIST_PATH = '/agent/environments';

export function BackToList({ to = LIST_PATH, label = 'Environments' }: { to?: string; label?: string }) {
  return (
    <Link to={to} className="inline-flex w-fit items-center gap-1 text-[12px] text-muted-foreground outline-none hover:text-foreground focus-visible:underline">
      <ArrowLeftIcon className="size-3.5" aria-hidden />
      {label}
    </Link>
  );
}

async function loadEnvironment(id: string): Promise<Environment> {
  const env = normaliseEnvironment(await environmentsApi.get(id));
  if (!env) throw new Error('The service answered without the environment.');
  return env;
}

/** One environment: its build, repositories, commands, variables and activity. */
export function EnvironmentDetail({ environmentId }: { environmentId: string }) {
  const navigate = useNavigate();
  const { user } = useAuth();
  const loaded = useCachedResource(environmentKey(environmentId), () => loadEnvironment(environmentId));
  const env = loaded.data;
  useInterval(env !== undefined && isBuilding(env.status), 4000, loaded.reload);
  const [dialog, setDialog] = useState<'build' | 'delete' | null>(null);
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const onBuildFinished = useCallback(() => loaded.reload(), [loaded]);

  if (env === undefined) {
    return (
      <Screen>
        <BackToList />
        {loaded.error !== null ? (
          <LoadError title="Environment details could not be loaded" message={environmentErrorMessage(loaded.error, 'Check your connection, then try again.')} onRetry={loaded.reload}>
            <Button variant="outline" size="sm" onClick={() => void navigate(LIST_PATH)}>Back</Button>
          </LoadError>
        ) : (
          <div aria-label="Loading environment" aria-busy className="flex flex-col gap-3">
            <Skeleton className="h-8 w-64" />
            <Skeleton className="h-4 w-96" />
            <Skeleton className="h-64 rounded-xl" />
          </div>
        )}
      </Screen>
    );
  }

  const manager = canManage(env, user);
  const me = userIdOf(user);
  const note = errorNote(env);
  const building = isBuilding(env.status);
  const hasBuild = env.setupCommands.length > 0 || env.repositories.length > 0;
  const editPath = `/agent/environments/${encodeURIComponent(env.id)}/edit`;
  const close = () => {
    if (busy) return;
    setDialog(null);
    setDialogError(null);
  };

  async function buildAgain() {
    setBusy(true);
    setDialogError(null);
    try {
      const answer = normaliseEnvironment(await environmentsApi.build(env?.id ?? environmentId));
      if (answer) loaded.mutate(() => answer);
      setDialog(null);
      loaded.reload();
    } catch (error) {
      setDialogError(environmentErrorMessage(error, 'The environment could not be built.'));
    } finally {
      setBusy(false);
    }
  }

  async function remove() {
    setBusy(true);
    setDialogError(null);
    try {
      await environmentsApi.delete(env?.id ?? environmentId);
      forgetEnvironment(env?.id ?? environmentId);
      void navigate(LIST_PATH, { replace: true });
    } catch (error) {
      setDialogError(environmentErrorMessage(error, 'Environment could not be deleted.'));
      setBusy(false);
    }
  }

  return (
    <Screen>
      <ScreenHeader
        back={<BackToList />}
        title={
          <span className="flex flex-wrap items-center gap-2">
            {env.name}
            <StatusBadge status={env.status} />
          </span>
        }
        description={
          <span className="flex flex-col gap-1.5">
            <span>{env.description || 'No description provided.'}</span>
            <span className="flex flex-wrap items-center gap-1.5">
              <Badge>{SCOPE_LABELS[env.scope]}</Badge>
              {me !== undefined && env.createdBy?.userId === me && <Badge>Created by you</Badge>}
            </span>
          </span>
        }
        actions={
          manager && (
            <>
              <Button variant="outline" onClick={() => void navigate(editPath)}>
                <PencilIcon aria-hidden />
                Edit environment
              </Button>
              <Button variant="outline" className="text-destructive hover:text-destructive" onClick={() => setDialog('delete')}>
                <Trash2Icon aria-hidden />
                Delete
              </Button>
            </>
          )
        }
      />

      {note?.kind === 'note' && (
        <div className="flex gap-2.5 rounded-lg border border-amber-500/30 bg-amber-500/5 px-3.5 py-2.5 text-[13px]">
          <InfoIcon className="mt-0.5 size-4 shrink-0 text-amber-600 dark:text-amber-400" aria-hidden />
          <p>{note.text}</p>
        </div>
      )}
      {note?.kind === 'alert' && (
        <div role="alert" className="flex gap-2.5 rounded-lg border border-destructive/30 bg-destructive/5 px-3.5 py-2.5 text-[13px]">
          <TriangleAlertIcon className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
          <p>{note.text}</p>
        </div>
      )}

      {building && (
        <div role="status" className="flex gap-2.5 rounded-lg border border-sky-500/30 bg-sky-500/5 px-3.5 py-2.5 text-[13px]">
          <LoaderCircleIcon className="mt-0.5 size-4 shrink-0 animate-spin text-sky-600 dark:text-sky-400" aria-hidden />
          <div>
            <p className="font-medium">{env.status === 'pending' ? 'Build starting' : 'Build in progress'}</p>
            <p className="text-muted-foreground">
              Status refreshes automatically while this page is open.
              {wasUpdated(env) ? ' Tasks start from the previous build until this one is ready.' : ''}
            </p>
          </div>
        </div>
      )}

      {hasBuild && (
        <Section
          title="Latest build"
          actions={
            manager && (
              <Button variant="outline" size="sm" disabled={building} onClick={() => setDialog('build')}>
                <WrenchIcon aria-hidden />
                Build again
              </Button>
            )
          }
        >
          <BuildLogView environment={env} canManage={manager} onEditSetup={() => void navigate(editPath)} onBuildAgain={() => setDialog('build')} onBuildFinished={onBuildFinished} />
        </Section>
      )}

      <Section title="Repositories">
        {env.repositories.length === 0 ? (
          <p className="text-[13px] text-muted-foreground">No repositories: tasks start in an empty /workspace.</p>
        ) : (
          <Card className="divide-y divide-border">
            {env.repositories.map((repo) => (
              <div key={repo.url} className="flex flex-col gap-1 px-4 py-3">
                <p className="flex items-center gap-2 text-[13px] font-medium">
                  {repo.path}
                  {repo.primary && (
                    <Badge tone="active">
                      <StarIcon className="mr-1 size-3" aria-hidden />
                      Primary
                    </Badge>
                  )}
                </p>
                <p className="flex flex-wrap gap-x-4 gap-y-1 text-[12px] text-muted-foreground">
                  <Meta icon={<FolderIcon />}>{`Folder: ${repo.dir}`}</Meta>
                  <Meta icon={<GitBranchIcon />}>{`Branch: ${repo.branch ?? 'default'}`}</Meta>
                  {repo.installCommand && <Meta icon={<TerminalIcon />}>{`Install: ${repo.installCommand}`}</Meta>}
                </p>
              </div>
            ))}
          </Card>
        )}
      </Section>

      <Section title="Commands">
        <Card className="flex flex-col gap-4 p-4">
          <div>
            <h3 className="text-[12px] font-medium text-muted-foreground">Setup (built once)</h3>
            {env.setupCommands.length === 0 ? (
              <p className="mt-1 text-[13px] text-muted-foreground">No setup commands: tasks start from the base image.</p>
            ) : (
              <pre className="mt-1.5 overflow-x-auto rounded-md bg-muted px-3 py-2 font-mono text-[12px]">{env.setupCommands.join('\n')}</pre>
            )}
          </div>
          <div>
            <h3 className="text-[12px] font-medium text-muted-foreground">Start (each new workspace)</h3>
            {env.startCommand === null ? (
              <p className="mt-1 text-[13px] text-muted-foreground">No start command</p>
            ) : (
              <pre className="mt-1.5 overflow-x-auto rounded-md bg-muted px-3 py-2 font-mono text-[12px]">{env.startCommand}</pre>
            )}
          </div>
        </Card>
      </Section>

      <Section title="Variables">
        {Object.keys(env.envVars).length === 0 && env.secretNames.length === 0 ? (
          <p className="text-[13px] text-muted-foreground">No variables or secrets.</p>
        ) : (
          <div className="flex flex-wrap gap-1.5">
            {Object.keys(env.envVars).map((name) => (
              <code key={name} className="rounded-md border border-border px-2 py-1 font-mono text-[12px]">{name}</code>
            ))}
            {env.secretNames.map((name) => (
              <code key={name} className="inline-flex items-center gap-1.5 rounded-md border border-border px-2 py-1 font-mono text-[12px]">
                <KeyRoundIcon className="size-3 text-amber-600 dark:text-amber-400" aria-label="Secret" />
                {name}
              </code>
            ))}
          </div>
        )}
      </Section>

      <Section title="Activity">
        <dl className="grid grid-cols-2 gap-x-6 gap-y-3 text-[13px] sm:grid-cols-4">
          <Fact label="Created by">{personName(env.createdBy, me)}</Fact>
          <Fact label="Created">{formatDate(env.createdAt)}</Fact>
          <Fact label="Updated by">{wasUpdated(env) ? personName(env.updatedBy, me) : '—'}</Fact>
          <Fact label="Updated">{wasUpdated(env) ? formatDate(env.updatedAt) : '—'}</Fact>
        </dl>
      </Section>

      <ConfirmDialog
        open={dialog === 'build'}
        title="Build the environment again?"
        description="Its setup commands run again on the base image and its repositories are cloned again. Tasks keep starting from the current build until the new one is ready."
        confirmLabel={busy ? 'Starting…' : 'Build again'}
        busy={busy}
        error={dialogError}
        onConfirm={() => void buildAgain()}
        onOpenChange={(open) => !open && close()}
      />
      <ConfirmDialog
        open={dialog === 'delete'}
        title="Delete environment?"
        description={`\u201c${env.name}\u201d and its saved configuration will be permanently deleted. This action cannot be undone.`}
        confirmLabel={busy ? 'Deleting…' : 'Delete'}
        destructive
        busy={busy}
        error={dialogError}
        onConfirm={() => void remove()}
        onOpenChange={(open) => !open && close()}
      />
    </Screen>
  );
}

function personName(person: Person | null, me: string | undefined): string {
  if (person && me !== undefined && person.userId === me) return 'You';
  return person?.userName || 'Unknown user';
}

function Meta({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-1 [&_svg]:size-3">
      {icon}
      {children}
    </span>
  );
}

