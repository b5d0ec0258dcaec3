// The chat session as a React hook: one session per mounted view, following
// the `threadId` option, with its state read through useSyncExternalStore.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { LocalTaskLibrary } from '../../shell';
import type { StreamMode } from '../../client/cloud';
import { ChatSession, type ChatSessionCallbacks, type ChatSessionState } from './chatSession';
import { sessionFactories, type SessionFactories } from './factories';

export interface UseChatSessionOptions extends ChatSessionCallbacks {
  apiUrl: string;
  threadId: string | null;
  /** The desktop shell's local task library, when local runs are available. */
  local?: LocalTaskLibrary | undefined;
  cloudStream?: StreamMode | undefined;
  artifactHydration?: 'eager' | 'disabled';
  messagePublishIntervalMs?: number;
  /** Factories to use instead of those made from the options above (tests). */
  factories?: SessionFactories;
}

/** The fixed test-session members the chat views expect. */
const TEST_SESSION = Object.freeze({ offer: null, fixOffer: null, plan: null, result: null, report: null, media: [] as const });
const noop = () => {};

export type ChatSessionHandle = ReturnType<typeof bindActions> & ChatSessionState & { testSession: typeof TEST_SESSION };

function bindActions(session: ChatSession) {
  return {
    session,
    submit: session.submit.bind(session),
    stop: session.stop.bind(session),
    cancel: session.cancel.bind(session),
    joinStream: session.joinStream.bind(session),
    startFixRun: session.startFixRun.bind(session),
    retryRun: session.retryRun.bind(session),
    prepareRerun: session.prepareRerun.bind(session),
    resumeAndStream: session.resumeAndStream.bind(session),
    resolveInterrupt: session.resolveInterrupt.bind(session),
    reopenInterrupt: session.reopenInterrupt.bind(session),
    appendPartToLastAIMessage: session.appendPartToLastAIMessage.bind(session),
    reloadThread: session.reloadThread.bind(session),
    reopenThread: session.reopenThread.bind(session),
    loadOlderMessages: session.loadOlderMessages.bind(session),
    removeQueued: session.removeQueued.bind(session),
    clearTestOffer: noop,
    clearFixOffer: noop,
    startTestRun: noop,
  };
}

export function useChatSession(options: UseChatSessionOptions): ChatSessionHandle {
  const { apiUrl, local, cloudStream, factories: given } = options;
  const factories = useMemo(() => given ?? sessionFactories({ apiUrl, local, cloudStream }), [given, apiUrl, local, cloudStream]);
  const [session] = useState(
    () =>
      new ChatSession({
        factories,
        ...(options.artifactHydration ? { artifactHydration: options.artifactHydration } : {}),
        ...(options.messagePublishIntervalMs === undefined ? {} : { messagePublishIntervalMs: options.messagePublishIntervalMs }),
        document: typeof document === 'undefined' ? null : document,
      }),
  );
  // The latest callbacks, without re-creating anything.
  session.setCallbacks({
    onThreadId: options.onThreadId,
    onCreated: options.onCreated,
    onError: options.onError,
    onFinish: options.onFinish,
    onCustom: options.onCustom,
    onThreadRefollowed: options.onThreadRefollowed,
  } as ChatSessionCallbacks);
  useEffect(() => {
    session.activate();
    return () => session.deactivate();
  }, [session]);
  useEffect(() => {
    session.setThreadId(options.threadId);
  }, [session, options.threadId]);
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const actions = useMemo(() => bindActions(session), [session]);
  return useMemo(() => ({ ...state, ...actions, testSession: TEST_SESSION }), [state, actions]);
}
