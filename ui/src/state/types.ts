// The page's records: the mirror of the host's run, the "bootstrap" event payloads it is fed
// with, and the shapes of the values derived from it. Plain data only; every record is
// replaced as a whole, never changed in place.

export type Route = 'welcome' | 'progress' | 'success' | 'failure';
export type Mode = 'install' | 'update';
export type RunStatus = 'idle' | 'running' | 'completed' | 'failed';
export type StageState = 'running' | 'succeeded' | 'skipped' | 'failed';
export type LogStream = 'stdout' | 'stderr';

/** One stage as the host's manifest lists it. */
export interface StageInfo {
  readonly name: string;
  readonly title?: string;
  readonly category?: string;
  readonly needs_user_input?: boolean;
}

export interface StageEntry {
  readonly info: StageInfo;
  readonly state: StageState | null;
  /** Page clock (ms) when the stage first entered `running`. */
  readonly startedAt?: number;
  readonly durationMs?: number;
  readonly error?: string;
}

export interface LogEntry {
  readonly stage?: string;
  readonly line: string;
  readonly stream?: LogStream;
}

/** The mirror of the host's current install or update run. */
export interface BootstrapState {
  readonly status: RunStatus;
  readonly protocolVersion: number | null;
  readonly stages: Readonly<Record<string, StageEntry>>;
  readonly stageOrder: readonly string[];
  readonly currentStage: string | null;
  readonly installRoot: string | null;
  readonly error: string | null;
  readonly cancelAllowed: boolean;
  readonly cancelReason: string | null;
  readonly logs: readonly LogEntry[];
}

/** Payloads of the host event "bootstrap", keyed by `type`. */
export type BootstrapEvent =
  | { type: 'manifest'; stages: StageInfo[]; protocolVersion?: number | null }
  | { type: 'stage'; name: string; state: StageState; durationMs?: number; result?: unknown; error?: string }
  | { type: 'cancellation'; allowed: boolean; reason?: string }
  | { type: 'log'; stage?: string; line: string; stream?: LogStream }
  | { type: 'complete'; installRoot: string; marker?: unknown }
  | { type: 'failed'; stage?: string; error: string };

export type GroupKey = 'prepare' | 'download' | 'runtime' | 'desktop' | 'command' | 'config' | 'finish';
export type GroupState = 'pending' | 'running' | 'succeeded' | 'failed';

export interface GroupRow {
  readonly key: GroupKey;
  readonly title: string;
  readonly description: string;
  readonly state: GroupState;
  readonly completed: number;
  readonly total: number;
}

export interface ProgressRecord {
  readonly done: number;
  readonly total: number;
  readonly fraction: number;
  /** Whether download and install are shown as two halves. */
  readonly split: boolean;
  readonly downloadPercent: number;
  readonly postDownloadPercent: number;
}

export interface DownloadFigures {
  readonly percent: number | null;
  readonly receivedBytes: number | null;
  readonly totalBytes: number | null;
  readonly bytesPerSecond: number | null;
}
