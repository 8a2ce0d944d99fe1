// How the mirror of the host's run changes: the initial record, one step per "bootstrap" event,
// the route an event leads to, and the two changes the actions make themselves. Every function
// returns a new record (or the same one when nothing changes) and touches nothing else.

import type { BootstrapEvent, BootstrapState, LogEntry, Mode, Route, StageEntry } from './types';

/** The newest log lines the page keeps. */
export const LOG_LIMIT = 2000;

/** Until the host's first cancellation event, cancelling is not offered, with this reason. */
export const STARTING_REASON = '正在启动任务，请稍候…';

export const INITIAL_STATE: BootstrapState = Object.freeze({
  status: 'idle',
  protocolVersion: null,
  stages: Object.freeze({}),
  stageOrder: Object.freeze([]),
  currentStage: null,
  installRoot: null,
  error: null,
  cancelAllowed: false,
  cancelReason: STARTING_REASON,
  logs: Object.freeze([]),
});

export type Warn = (message: string, detail?: unknown) => void;

const consoleWarn: Warn = (message, detail) => console.warn(message, detail);

/**
 * The record after one "bootstrap" event. `now` is the page clock in milliseconds at the
 * event's arrival; `warn` receives the developer warning for a stage the manifest did not list.
 */
export function reduce(state: BootstrapState, event: BootstrapEvent, now: number, warn: Warn = consoleWarn): BootstrapState {
  switch (event.type) {
    case 'manifest': {
      const listed = Array.isArray(event.stages) ? event.stages : [];
      const stages: Record<string, StageEntry> = {};
      const stageOrder: string[] = [];
      for (const info of listed) {
        if (typeof info?.name !== 'string') continue;
        stages[info.name] = { info, state: null };
        stageOrder.push(info.name);
      }
      return {
        ...state,
        status: 'running',
        protocolVersion: typeof event.protocolVersion === 'number' ? event.protocolVersion : null,
        stages,
        stageOrder,
        currentStage: null,
        installRoot: null,
        error: null,
        logs: [],
      };
    }
    case 'stage': {
      const entry = Object.hasOwn(state.stages, event.name) ? state.stages[event.name] : undefined;
      if (!entry) {
        warn('stage event for unknown stage', event.name);
        return state;
      }
      const running = event.state === 'running';
      const next: StageEntry = {
        info: entry.info,
        state: event.state,
        startedAt: running && entry.startedAt === undefined ? now : entry.startedAt,
        durationMs: event.durationMs,
        error: event.error,
      };
      return {
        ...state,
        stages: { ...state.stages, [event.name]: next },
        currentStage: running ? event.name : state.currentStage,
      };
    }
    case 'log':
      return { ...state, logs: appendLogs(state.logs, [toLogEntry(event)]) };
    case 'cancellation':
      return { ...state, cancelAllowed: event.allowed === true, cancelReason: event.reason ?? null };
    case 'complete':
      return {
        ...state,
        status: 'completed',
        installRoot: event.installRoot,
        currentStage: null,
        cancelAllowed: false,
        cancelReason: null,
      };
    case 'failed':
      return {
        ...state,
        status: 'failed',
        error: event.error,
        currentStage: null,
        cancelAllowed: false,
        cancelReason: null,
      };
    default:
      return state;
  }
}

/**
 * The record after a run of events, as `reduce` one by one would leave it, but with the log
 * list copied once per run of consecutive log events instead of once per line: a burst of
 * output costs one copy of at most LOG_LIMIT entries.
 */
export function reduceAll(
  state: BootstrapState,
  events: readonly { event: BootstrapEvent; at: number }[],
  warn: Warn = consoleWarn,
): BootstrapState {
  let pending: LogEntry[] = [];
  const flushLogs = () => {
    if (pending.length > 0) {
      state = { ...state, logs: appendLogs(state.logs, pending) };
      pending = [];
    }
  };
  for (const { event, at } of events) {
    if (event?.type === 'log') {
      pending.push(toLogEntry(event));
    } else {
      flushLogs();
      state = reduce(state, event, at, warn);
    }
  }
  flushLogs();
  return state;
}

/** Where the page goes on an event: the progress screen on a manifest, the result screens at the end. */
export function routeAfter(route: Route, event: BootstrapEvent, mode: Mode): Route {
  switch (event.type) {
    case 'manifest':
      return 'progress';
    // An update stays on the progress screen while the host starts the desktop application.
    case 'complete':
      return mode === 'update' ? route : 'success';
    case 'failed':
      return 'failure';
    default:
      return route;
  }
}

/**
 * The record after an action failed: the run counts as failed with `prefix：message`. A failure
 * that is already recorded stays as it is (the same record comes back).
 */
export function withReportedFailure(state: BootstrapState, prefix: string, message: string): BootstrapState {
  if (state.status === 'failed') return state;
  return {
    ...state,
    status: 'failed',
    currentStage: null,
    error: `${prefix}：${message}`,
    cancelAllowed: false,
    cancelReason: null,
  };
}

/** The record after the log folder could not be opened: the error text gains a line. */
export function withLogFolderError(state: BootstrapState, message: string): BootstrapState {
  return { ...state, error: `${state.error ?? '安装未完成'}\n无法打开日志目录：${message}` };
}

function toLogEntry(event: { stage?: string; line: string; stream?: LogEntry['stream'] }): LogEntry {
  const entry: { stage?: string; line: string; stream?: LogEntry['stream'] } = { line: String(event.line ?? '') };
  if (event.stage !== undefined) entry.stage = event.stage;
  if (event.stream !== undefined) entry.stream = event.stream;
  return entry;
}

function appendLogs(logs: readonly LogEntry[], added: readonly LogEntry[]): readonly LogEntry[] {
  const total = logs.length + added.length;
  if (total <= LOG_LIMIT) return logs.concat(added);
  if (added.length >= LOG_LIMIT) return added.slice(added.length - LOG_LIMIT);
  return logs.slice(total - LOG_LIMIT).concat(added);
}
