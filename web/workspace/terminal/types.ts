export type {
  OpenTerminalOptions,
  TerminalConnection,
  TerminalInfo,
  TerminalStatus,
  WorkspaceConnection,
} from '../connection/types';

export interface TerminalSize {
  cols: number;
  rows: number;
}
