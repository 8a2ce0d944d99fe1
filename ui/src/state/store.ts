// The page-wide observable values, the values derived from them, and the intake of the host's
// "bootstrap" events. Events are queued as they arrive and applied together once per animation
// frame, so a burst of output lines redraws the page once, not once per line.

import { derived, get, writable, type Readable } from 'svelte/store';
import { displayedPercent, downloadFigures, groupRows, headline, lastOf, progressRecord } from './derived';
import { INITIAL_STATE, reduceAll, routeAfter } from './reducer';
import type { BootstrapEvent, BootstrapState, LogEntry, Mode, Route } from './types';

export const route = writable<Route>('welcome');
export const mode = writable<Mode>('install');
export const bootstrapState = writable<BootstrapState>(INITIAL_STATE);
/** Full path of the installer's log file, once the host has told it. */
export const logPath = writable<string | null>(null);
/** The Zarn home folder; kept, shown nowhere. */
export const homePath = writable<string | null>(null);

const figuresOf = lastOf((logs: readonly LogEntry[]) => downloadFigures(logs));

export const groupRowList = derived(bootstrapState, groupRows);
export const progress = derived(bootstrapState, progressRecord);
export const percent = derived([bootstrapState, progress], ([state, record]) => displayedPercent(state, record));
export const headlineText = derived(bootstrapState, headline);
export const figures = derived(bootstrapState, (state) => figuresOf(state.logs));
export const downloadRow: Readable<ReturnType<typeof groupRows>[number] | undefined> = derived(groupRowList, (rows) =>
  rows.find((row) => row.key === 'download'),
);

// ---- event intake -----------------------------------------------------------------------

let queue: { event: BootstrapEvent; at: number }[] = [];
let scheduled = false;

/** Takes one "bootstrap" event payload; it shows on the next frame. */
export function receive(payload: unknown): void {
  if (typeof payload !== 'object' || payload === null) return;
  queue.push({ event: payload as BootstrapEvent, at: Date.now() });
  if (!scheduled) {
    scheduled = true;
    // A hidden window gets no animation frames; the timer keeps the record current anyway.
    requestAnimationFrame(flushEvents);
    setTimeout(flushEvents, 250);
  }
}

/** Applies every queued event now. Actions call it first, so that they act on the current record. */
export function flushEvents(): void {
  scheduled = false;
  if (queue.length === 0) return;
  const batch = queue;
  queue = [];
  bootstrapState.set(reduceAll(get(bootstrapState), batch));
  const currentMode = get(mode);
  route.set(batch.reduce((at: Route, { event }) => routeAfter(at, event, currentMode), get(route)));
}
