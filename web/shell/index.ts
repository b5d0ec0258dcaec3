// The shell: the one layer of the page that knows it runs inside the desktop
// host. Feature code imports the shell from here and from ./ui only (a lint
// rule holds it), never from ../framework.
export { getPlatform, setPlatform, startDesktopBridge, createPlatform, type Platform } from './platform';
/** Whether the page runs inside the desktop host (else in a plain browser). */
export { isDesktop } from '../framework';
export { readHostConfig, type HostConfig, SENTRY_TUNNEL_URL } from './config';
export { createDesktopHost, isMcpConfigError, type DesktopHost, type LinkedFolder } from './host';
export type { LocalWorkspaceBridge, OpenTerminalOptions, TerminalOpenResult } from './workspace';
export { errorText } from './text';
export { localStore, onOtherPageStorage, pageStorage, type PageStorage, type StorageChange } from './storage';
export { onSessionEnd, resetAtSessionEnd, resetSessionState, setSignedInAccount, signedInAccount, thisSession } from './session';
export { onPrefillComposer, prefillComposer } from './composerPrefill';
export { latestLoad, latestLoads, type LatestLoad, type LatestLoads, type LoadOutcome, type LoadTicket } from './latestLoad';
export { installFetchCredentials } from './fetchProxy';
export { initCrashReporting } from './crashReporting';
export { cn } from './cn';
export { apiClient, apiErrorMessage, isCancelled, UNAUTHORIZED_EVENT } from './api/apiClient';
export { createResourceCache, resourceCache, resourceKeys, type ResourceCache, type ResourceKeys } from './resourceCache';
export { useCachedResource, type CachedResource, type CachedResourceOptions } from './useCachedResource';
export { apiRoutes } from './api/apiRoutes';
export { cachedGet } from './api/cachedGet';
export { taskListApi } from './api/taskListApi';
export { environmentsApi, type ComposerEnvironment } from './api/environmentsApi';
export { useThreadsStore, threadsStore } from './api/threadsStore';
export { useLocalFoldersStore, localFoldersStore, linkedFolderOf, approvalModes, autoApprovalWarning } from './api/localFoldersStore';
export { createLocalTaskLibrary, type LocalTaskLibrary } from './api/localTaskLibrary';
export { createLocalTitleStore } from './api/localTitleStore';
export { toThreadChanges } from './api/threadChanges';
export {
  hasEfforts,
  listRows,
  modelEfforts,
  readModel,
  readModels,
  readBranchNames,
  readConnection,
  readConnections,
  readRepository,
  repoPathOf,
  type ServiceConnection,
  type ServiceModel,
  type ServiceRepository,
  type ThinkingMembers,
} from './api/records';
export { isLocalTaskId, UNTITLED_TASK, type TaskRow } from './api/taskRow';
export { ApprovalModePicker } from './ui/ApprovalModePicker';
export {
  composeSlots,
  LOCAL_FOLDER_KEY,
  openTaskPanel,
  placeholderSlots,
  SeamPlaceholder,
  ShellSlotsProvider,
  taskPanelStore,
  useBackgroundTaskList,
  useShellSlots,
  useTaskPanelState,
  WORKSPACE_MODE_KEY,
  type BackgroundOutput,
  type BackgroundTask,
  type BackgroundTaskSource,
  type BackgroundTaskStatus,
  type ChatScreenProps,
  type ComposerCommands,
  type ConfigurationScreen,
  type EditorCommands,
  type Placeholder,
  type SessionHooks,
  type ShellSlots,
  type TaskPanelProps,
  type TaskPanelTab,
  type TaskPanelTabRequest,
} from './seams';
export { CrashErrorBoundary, crashReportUser } from './crashReporting';
export { AuthProvider, ConnectedPage, useAuth, type AuthContextValue, type AuthStatus, type AuthUser } from './auth';
export { AppRoot, CONNECTED_PATH, type AppRootProps } from './layout/AppRoot';
export { AppLayout } from './layout/lazyAppLayout';
export { preloadable, type Preloadable } from './preloadable';
export { markStartup, type StartupMark } from './startupMarks';
export { StatusDot } from './tasks/StatusDot';
export { taskStatusBadge, statusClass, statusDotLabel, formatStatus, isActiveTask, progressText } from './tasks/status';
export { THREADS_REFRESH_EVENT } from './tasks/poller';
export {
  changesRefreshEvent,
  gitDiffStatsEvent,
  prefillComposerEvent,
  threadsRefreshEvent,
  unauthorizedEvent,
  type LiveDiffStats,
  type PageEvent,
} from './pageEvents';
export { isObject, numberOf, textOf, type Json } from '../client/json';
export * from './ui';
