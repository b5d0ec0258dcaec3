import { CircleCheckIcon, ExternalLinkIcon, LockIcon } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { Button } from '../ui/button';
import { Kbd, Spinner } from '../ui/misc';
import { VantorelleMark } from '../ui/logo';
import { takeBootSignIn } from './bootSignIn';

export type AuthScreenKind = 'checking' | 'error' | 'unauthenticated' | 'registration' | 'restricted';

export interface AuthScreenProps {
  screen: AuthScreenKind;
  error: string | null;
  signingIn: boolean;
  onSignIn(): Promise<void>;
  onRetry(): void;
  registrationUrl: string;
  openExternal(url: string): Promise<unknown>;
}

/** Every screen the gate shows instead of the app. */
export function AuthScreen(props: AuthScreenProps) {
  switch (props.screen) {
    case 'checking':
      return (
        <Centered>
          <LoaderMark />
          <p role="status" aria-live="polite" className="text-[13px] text-muted-foreground">
            Checking authentication…
          </p>
        </Centered>
      );
    case 'error':
      return (
        <Centered>
          <Card>
            <h1 className="text-lg font-semibold tracking-tight">Authentication unavailable</h1>
            <p className="text-[13px] text-muted-foreground">{props.error}</p>
            <Button className="mt-2 w-full" size="lg" onClick={props.onRetry}>
              Try again
            </Button>
          </Card>
        </Centered>
      );
    case 'unauthenticated':
      return <SignInScreen {...props} />;
    case 'registration':
      return <RegistrationNotice url={props.registrationUrl} openExternal={props.openExternal} onRetry={props.onRetry} />;
    case 'restricted':
      return (
        <Centered>
          <Card>
            <span className="flex size-10 items-center justify-center rounded-full bg-muted text-muted-foreground">
              <LockIcon className="size-5" aria-hidden />
            </span>
            <h1 className="text-lg font-semibold tracking-tight">Access restricted</h1>
            <p className="text-[13px] text-muted-foreground">Your organization does not have access to the production environment.</p>
          </Card>
        </Centered>
      );
  }
}

function Centered({ children }: { children: ReactNode }) {
  return (
    <main className="relative flex h-full w-full flex-col items-center justify-center gap-4 overflow-hidden bg-background p-6">
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 bg-[radial-gradient(60rem_30rem_at_50%_-10%,color-mix(in_oklab,var(--brand)_9%,transparent),transparent_70%)]"
      />
      <div className="relative flex flex-col items-center gap-4">{children}</div>
    </main>
  );
}

function Card({ children }: { children: ReactNode }) {
  return (
    <div className="flex w-[22rem] max-w-full flex-col items-center gap-3 rounded-2xl border border-border bg-card px-8 py-9 text-center shadow-[0_1px_2px_rgb(0_0_0/0.04),0_12px_40px_-12px_rgb(0_0_0/0.18)]">
      {children}
    </div>
  );
}

function LoaderMark() {
  return <VantorelleMark className="size-11 motion-safe:animate-pulse" />;
}

const FIELD_SELECTOR = 'button, a, input, textarea, select, [contenteditable=""], [contenteditable="true"]';

function SignInScreen({ error, signingIn, onSignIn }: AuthScreenProps) {
  // A sign-in asked for on the first screen index.html drew, before this one took its place.
  useEffect(() => {
    if (takeBootSignIn()) void onSignIn();
    // Once, when the screen first shows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Enter anywhere starts the sign-in, except on key repeat or where Enter has a job of its own.
  useEffect(() => {
    if (signingIn) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' || event.repeat || event.defaultPrevented || event.isComposing) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest(FIELD_SELECTOR)) return;
      event.preventDefault();
      void onSignIn();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [signingIn, onSignIn]);

  return (
    <Centered>
      <Card>
        <LoaderMark />
        <h1 className="mt-2 text-xl font-semibold tracking-tight">Welcome to Vantorelle</h1>
        <p aria-live="polite" className="min-h-[2.5em] text-[13px] text-muted-foreground">
          {signingIn ? 'Finish signing in in your browser, then come back here.' : 'Sign in or create an account'}
        </p>
        <Button size="lg" className="w-full" disabled={signingIn} onClick={() => void onSignIn()}>
          {signingIn ? (
            <>
              <Spinner className="size-3.5 text-primary-foreground/70" />
              Waiting for the browser…
            </>
          ) : (
            <>
              Sign in
              <Kbd aria-hidden className="ml-1 border-transparent bg-primary-foreground/15 text-primary-foreground/80">
                ↵
              </Kbd>
            </>
          )}
        </Button>
        {error && (
          <p role="alert" className="text-[13px] text-destructive">
            {error}
          </p>
        )}
      </Card>
    </Centered>
  );
}

/**
 * A user without an organisation finishes registering on the web. The window
 * never leaves the embedded page, so the registration page opens in the
 * system browser and this notice waits for the user to come back.
 */
function RegistrationNotice({ url, openExternal, onRetry }: { url: string; openExternal(url: string): Promise<unknown>; onRetry(): void }) {
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (url === '' || opened.current === url) return;
    opened.current = url;
    openExternal(url).catch((failure: unknown) => console.warn('The registration page could not be opened', failure));
  }, [url, openExternal]);

  return (
    <Centered>
      <Card>
        <VantorelleMark className="size-11" />
        <h1 className="mt-2 text-lg font-semibold tracking-tight">Finish setting up your account</h1>
        <p className="text-[13px] text-muted-foreground">
          Your account is not part of an organization yet. The registration page has opened in your browser; come back here once you are done.
        </p>
        <Button size="lg" className="mt-1 w-full" onClick={onRetry}>
          Try again
        </Button>
        <Button variant="link" size="sm" onClick={() => void openExternal(url).catch(() => {})}>
          Open the registration page again
          <ExternalLinkIcon aria-hidden className="size-3.5" />
        </Button>
      </Card>
    </Centered>
  );
}

/** Shown without the gate after a plugin tool server's sign-in completes in the browser. */
export function ConnectedPage() {
  return (
    <Centered>
      <Card>
        <span className="flex size-11 items-center justify-center rounded-full bg-emerald-500/12 text-emerald-600 dark:text-emerald-400">
          <CircleCheckIcon className="size-6" aria-hidden />
        </span>
        <h1 className="text-lg font-semibold tracking-tight">Connected</h1>
        <p className="text-[13px] text-muted-foreground">You can go back to Vantorelle; its tools reach your next message.</p>
      </Card>
    </Centered>
  );
}
