// Page operation name → host command name. `smoke_ok` is left out on purpose:
// only the host's own smoke-test script calls it.
export const nativeCommands = {
  authState: 'auth_state',
  authSignIn: 'auth_sign_in',
  authSignOut: 'auth_sign_out',
  openExternal: 'open_external',
  oauthReturnListen: 'oauth_return_listen',
  setEnvironment: 'set_environment',
  updatePending: 'update_pending',
  updateApply: 'update_apply',
  notifyRun: 'notify_run',
  apiFetch: 'api_fetch',
  apiAbort: 'api_abort',
  sentryEnvelope: 'sentry_envelope',
  localFoldersList: 'local_folders_list',
  localFolderPick: 'local_folder_pick',
  localFolderSetApproval: 'local_folder_set_approval',
  localFolderForget: 'local_folder_forget',
  localFolderReveal: 'local_folder_reveal',
  localMcpConfigOpen: 'local_mcp_config_open',
  localMcpConfigRead: 'local_mcp_config_read',
  localMcpConfigWrite: 'local_mcp_config_write',
  localRuntimeOpen: 'local_runtime_open',
  localRuntimeSend: 'local_runtime_send',
  localRuntimeClose: 'local_runtime_close',
  localWorkspaceOpen: 'local_workspace_open',
  localFsTree: 'local_fs_tree',
  localFsRead: 'local_fs_read',
  localFsWrite: 'local_fs_write',
  localFsMkdir: 'local_fs_mkdir',
  localFsRename: 'local_fs_rename',
  localFsRemove: 'local_fs_remove',
  localFsDownload: 'local_fs_download',
  localFsUpload: 'local_fs_upload',
  localWatchStart: 'local_watch_start',
  localWatchStop: 'local_watch_stop',
  localTerminalList: 'local_terminal_list',
  localTerminalOpen: 'local_terminal_open',
  localTerminalInput: 'local_terminal_input',
  localTerminalResize: 'local_terminal_resize',
  localTerminalAck: 'local_terminal_ack',
  localTerminalDetach: 'local_terminal_detach',
  localTerminalClose: 'local_terminal_close',
} as const;

export type NativeCommand = (typeof nativeCommands)[keyof typeof nativeCommands];

export const nativeEvents = {
  authChanged: 'vantorelle://auth-changed',
  openThread: 'vantorelle://open-thread',
  oauthReturn: 'vantorelle://oauth-return',
  updateAvailable: 'vantorelle://update-available',
  menuCommand: 'vantorelle://menu-command',
} as const;

export const menuCommandIds = ['new-task', 'open-folder', 'save'] as const;
export type MenuCommandId = (typeof menuCommandIds)[number];

export function isMenuCommandId(value: unknown): value is MenuCommandId {
  return typeof value === 'string' && (menuCommandIds as readonly string[]).includes(value);
}
