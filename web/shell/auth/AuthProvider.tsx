import { createContext, Fragment, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { unauthorizedEvent } from '../pageEvents';
import { crashReportUser, type CrashReportUser } from '../crashReporting';
import { getPlatform, type Platform } from '../platform';
import { lastSignedInAccount, resetSessionState, sessionGeneration, setSignedInAccount, signedInAccount } from '../session';
import { markStartup } from '../startupMarks';
import { organizationAllowed, productionAllowList } from './allowList';
import type { AuthUser } from './profile';
import { AuthScreen } from './screens';

export type AuthStatus = 'checking' | 'authenticated' | 'unauthenticated' | 'error';

export interface AuthContextValue {
  user: AuthUser | null;
  status: AuthStatus;
  error: string | null;
  refreshUser(): Promise<void>;
  signOut(): Promise<void>;
}

export const SESSION_CHECK_FAILED = 'Unable to verify the current session.';
export const SIGN_IN_NOT_COMPLETED = 'Sign-in was not completed. Please try again.';
export const SIGN_IN_FAILED = 'Sign-in failed. Please try again.';

const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within AuthProvider');
  return value;
}

export interface AuthProviderProps {
  children: ReactNode;
  platform?: Pick<Platform, 'auth' | 'config' | 'openExternal'>;
  loadProfile?: () => Promise<AuthUser>;
  crash?: CrashReportUser;
  allowList?: readonly string[] | null;
  /**
   * Forgets what the page holds for the account each time its session ends (the user's "Log out",
   * a sign-out the host reports, a 401, a sign-in as another user); by default every reset
   * registered with the session. A "Log out" forgets twice: before the host is asked, and again
   * when the host says the user is signed out, for what the screens loaded in between.
   */
  onSignOut?: () => void;
  /**
   * Told as soon as the host says a user is signed in, before the profile has loaded; what it
   * returns (the signed-in page's code loading) is awaited beside the profile, so the app shows
   * in one piece.
   */
  onSignedIn?: () => Promise<unknown> | undefined;
}

// The profile's reader comes with the API client, which the sign-in screen does not need.
const loadServerProfile = () => import('./profile').then((m) => m.loadProfile());

/** The sign-in gate: renders its children only for a signed-in user of an allowed organisation. */
export function AuthProvider({
  children,
  platform: givenPlatform,
  loadProfile = loadServerProfile,
  crash = crashReportUser,
  allowList = productionAllowList,
  onSignOut = resetSessionState,
  onSignedIn,
}: AuthProviderProps) {
  const platform = givenPlatform ?? getPlatform();
  // A document that started signed out draws the sign-in screen at once; the check below still
  // asks the host, and a sign-in completed meanwhile goes on from there.
  const [status, setStatus] = useState<AuthStatus>(() => (platform.auth.atStart === 'unauthenticated' ? 'unauthenticated' : 'checking'));
  const [user, setUser] = useState<AuthUser | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  // Each check or drop starts a new generation; answers of older ones are ignored.
  const generation = useRef(0);
  const signingInRef = useRef(false);
  const statusRef = useRef<AuthStatus>(status);
  // Kept in step as the status is drawn: a host notice that comes the moment after must read
  // the status it sees on screen.
  useLayoutEffect(() => {
    statusRef.current = status;
  }, [status]);
  // A new function each render must not start a new check.
  const onSignedInRef = useRef(onSignedIn);
  useEffect(() => {
    onSignedInRef.current = onSignedIn;
  }, [onSignedIn]);

  const onSignOutRef = useRef(onSignOut);
  useEffect(() => {
    onSignOutRef.current = onSignOut;
  }, [onSignOut]);

  // True from a "Log out" until the host has answered it. The session ends before the host is
  // asked, but the screens go on until the host says the user is signed out: what they load in
  // between carries the new session's generation and the old token, so it is forgotten again then.
  const signingOut = useRef(false);

  // The session the signed-in screens are built for. Each session gets them anew, so no load they
  // began in an ended session (its answer dropped, its mark still up) outlives it on screen: after
  // a "Log out" the host refused, the account goes on in the session begun then, and the screens
  // load again what they show.
  const [screensSession, setScreensSession] = useState(sessionGeneration);

  // The one place where a session ends: nothing the page holds for its account stays.
  const endSession = useCallback(
    (again = false) => {
      crash.setUser(null);
      if (signedInAccount() === null && !again) return;
      setSignedInAccount(null);
      onSignOutRef.current();
    },
    [crash],
  );

  // Signed out (by the user, the host or a refused token).
  const drop = useCallback(() => {
    generation.current += 1;
    endSession(signingOut.current);
    signingOut.current = false;
    setUser(null);
    setStatus('unauthenticated');
  }, [endSession]);

  const applyProfile = useCallback(
    (profile: AuthUser) => {
      // Another account than the one shown, or than the one whose session ended last: the page
      // forgets again what it holds before this one is shown (what landed after that end was
      // asked for by the other account).
      const before = signedInAccount() ?? lastSignedInAccount();
      if (before !== null && before !== profile.id) endSession(true);
      setSignedInAccount(profile.id);
      setScreensSession(sessionGeneration());
      setUser(profile);
      if (profile.organizationId) crash.setUser({ id: profile.id, organizationId: profile.organizationId });
    },
    [crash, endSession],
  );

  // A profile asked for before a sign-out, or while one is under way, signs nobody in again.
  const refreshUser = useCallback(async () => {
    const mine = generation.current;
    const profile = await loadProfile();
    if (mine !== generation.current || signingOut.current || signedInAccount() === null) return;
    applyProfile(profile);
  }, [loadProfile, applyProfile]);

  // The profile, beside the signed-in page's code.
  const loadSignedIn = useCallback(async () => {
    const [profile] = await Promise.all([loadProfile(), onSignedInRef.current?.()]);
    return profile;
  }, [loadProfile]);

  /** `signedInAtStart`: the document started signed in, so the profile is asked for beside the host's answer, not after it. */
  const check = useCallback(async (signedInAtStart = false) => {
    const mine = ++generation.current;
    try {
      const early = signedInAtStart ? loadSignedIn() : null;
      // A start the host's answer refuses is not waited for; its failure is not this check's.
      early?.catch(() => undefined);
      markStartup('session-asked');
      const answer = await platform.auth.check();
      markStartup('session-answered');
      if (mine !== generation.current) return;
      if (answer !== 'authenticated') {
        drop();
        return;
      }
      const profile = await (early ?? loadSignedIn());
      if (mine !== generation.current) return;
      applyProfile(profile);
      markStartup('profile-loaded');
      setStatus('authenticated');
    } catch (failure) {
      if (mine !== generation.current) return;
      console.error('Session check failed', failure);
      crash.setUser(null);
      setError(SESSION_CHECK_FAILED);
      setStatus('error');
    }
  }, [platform, drop, loadSignedIn, applyProfile, crash]);

  useEffect(() => {
    // The check sets state only after the host has answered.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void check(platform.auth.atStart === 'authenticated');
    const offUnauthorized = unauthorizedEvent.on(() => drop());
    // A change to "authenticated" does nothing by itself: the sign-in screen's own call completes it.
    // The host's notices travel apart from command answers, so the "signing-in" notice of a sign-in
    // that has already completed can arrive late; while a sign-in or a check is under way the host
    // is asked again instead of taking such a notice for a sign-out.
    const unsubscribe = platform.auth.onChange((next) => {
      if (next !== 'unauthenticated') return;
      if (signingInRef.current || statusRef.current === 'checking') void check();
      else drop();
    });
    return () => {
      generation.current += 1;
      offUnauthorized();
      unsubscribe();
    };
  }, [check, drop, platform]);

  const signIn = useCallback(async () => {
    if (signingInRef.current) return;
    signingInRef.current = true;
    setSigningIn(true);
    setError(null);
    try {
      const answer = await platform.auth.signIn();
      if (answer === 'authenticated') {
        setStatus('checking');
        await check();
      } else {
        setError(SIGN_IN_NOT_COMPLETED);
      }
    } catch {
      setError(SIGN_IN_FAILED);
    } finally {
      signingInRef.current = false;
      setSigningIn(false);
    }
  }, [platform, check]);

  const retry = useCallback(() => {
    setError(null);
    setStatus('checking');
    void check();
  }, [check]);

  const signOut = useCallback(async () => {
    // Forgotten before the host is asked, so nothing of the account outlives a failed sign-out.
    const shown = user;
    const mine = generation.current;
    signingOut.current = true;
    endSession();
    try {
      await platform.auth.signOut();
    } catch (failure) {
      console.warn('Sign-out failed', failure);
      signingOut.current = false;
      // Signed out meanwhile all the same (the host's notice, a 401), or checked again: nothing to go on with.
      if (mine !== generation.current || shown === null) return;
      // Still signed in: the account goes on in the session begun here, as it was shown (its
      // crash-report user, its drafts kept for it), and the screens are built anew for that
      // session. The host announces its own state.
      applyProfile(shown);
      return;
    }
    // Forgets again what was loaded since, unless the host's notice came first and did.
    drop();
  }, [user, endSession, platform, drop, applyProfile]);

  const value = useMemo<AuthContextValue>(() => ({ user, status, error, refreshUser, signOut }), [user, status, error, refreshUser, signOut]);

  if (status === 'authenticated' && user) {
    const organizationId = user.organizationId ?? '';
    if (organizationId === '' || !organizationAllowed(platform.config.environment, organizationId, allowList)) {
      return (
        <AuthScreen
          screen={organizationId === '' ? 'registration' : 'restricted'}
          error={error}
          signingIn={signingIn}
          onSignIn={signIn}
          onRetry={retry}
          registrationUrl={registrationAddress(platform.config.registrationUrl)}
          openExternal={platform.openExternal}
        />
      );
    }
    // Each account, and each of its sessions, gets the screens anew: nothing one held on screen
    // for another account or an ended session stays.
    return (
      <AuthContext.Provider value={value}>
        <Fragment key={`${user.id}#${String(screensSession)}`}>{children}</Fragment>
      </AuthContext.Provider>
    );
  }
  return (
    <AuthScreen
      screen={status === 'authenticated' ? 'checking' : status}
      error={error}
      signingIn={signingIn}
      onSignIn={signIn}
      onRetry={retry}
      registrationUrl=""
      openExternal={platform.openExternal}
    />
  );
}

/** The registration address, with the current page's query string after "?" when there is one. */
export function registrationAddress(base: string, search: string = window.location.search): string {
  const query = search.startsWith('?') ? search.slice(1) : search;
  return query === '' ? base : `${base}?${query}`;
}
