// Values worked out from the run's record and its log lines: the stage list's group rows, the
// progress headline, the download figures, the post-download percent and the progress record.
// All of them are recomputed from the record whenever it changes; none is ever stored.

import { DISPLAY_GROUPS, groupOf, headlineTitleOf } from './stages';
import type { BootstrapState, DownloadFigures, GroupKey, GroupRow, LogEntry, ProgressRecord, StageEntry } from './types';

// ---- line cleaning ----------------------------------------------------------------------

const TERMINAL_SEQUENCE = /\u001b\[[0-?]*[ -/]*[@-~]/g;
const LEADING_TAG = /^\[[^\]]+\]\s*/;

/** A line without terminal colour sequences and without one leading tag such as "[bootstrap] ". */
export function cleanLine(line: string): string {
  return line.replace(TERMINAL_SEQUENCE, '').replace(LEADING_TAG, '');
}

// What the rules below need to know about one line. Log entries never change once received,
// so each line is cleaned and read once, however often the record is read again.
const PROGRESS_LINE = /^DOWNLOAD_PROGRESS(?:\s|$)/;
const POST_DOWNLOAD_LINE = /^POST_DOWNLOAD_PROGRESS\s+(100|\d{1,2})%(?:\s|$)/;

interface LineFacts {
  readonly text: string;
  /** One of the download's own "DOWNLOAD_PROGRESS" lines. */
  readonly progress: boolean;
  /** The percent of a "POST_DOWNLOAD_PROGRESS" line, else null. */
  readonly post: number | null;
}

const facts = new WeakMap<LogEntry, LineFacts>();

function factsOf(entry: LogEntry): LineFacts {
  let known = facts.get(entry);
  if (known === undefined) {
    const text = cleanLine(entry.line);
    const post = POST_DOWNLOAD_LINE.exec(text);
    known = { text, progress: PROGRESS_LINE.test(text), post: post ? Number(post[1]) : null };
    facts.set(entry, known);
  }
  return known;
}

const cleanedLine = (entry: LogEntry) => factsOf(entry).text;

/** The last result of `fn`, recomputed only when its argument is another object. */
export function lastOf<A, R>(fn: (arg: A) => R): (arg: A) => R {
  let seen: { arg: A; result: R } | null = null;
  return (arg) => {
    if (seen === null || seen.arg !== arg) seen = { arg, result: fn(arg) };
    return seen.result;
  };
}

// ---- display group rows -----------------------------------------------------------------

const isDone = (entry: StageEntry | undefined) => entry?.state === 'succeeded' || entry?.state === 'skipped';

/** One row per display group that holds at least one of the manifest's stages, in the fixed order. */
export function groupRows(state: BootstrapState): GroupRow[] {
  const members = new Map<GroupKey, StageEntry[]>();
  for (const name of state.stageOrder) {
    const entry = Object.hasOwn(state.stages, name) ? state.stages[name] : undefined;
    if (!entry) continue;
    const key = groupOf(name);
    const list = members.get(key);
    if (list) list.push(entry);
    else members.set(key, [entry]);
  }
  const rows: GroupRow[] = [];
  for (const group of DISPLAY_GROUPS) {
    const entries = members.get(group.key);
    if (!entries) continue;
    const completed = entries.filter(isDone).length;
    const total = entries.length;
    const state = entries.some((e) => e.state === 'failed')
      ? 'failed'
      : entries.some((e) => e.state === 'running')
        ? 'running'
        : completed === total
          ? 'succeeded'
          : 'pending';
    rows.push({ ...group, state, completed, total });
  }
  return rows;
}

// ---- headline ---------------------------------------------------------------------------

const HEADLINE_WINDOW = 30;

const HEADLINE_PATTERNS: readonly (readonly [RegExp, string])[] = [
  [/sha-?256|checksum|integrity|verif|校验|完整性/i, '正在校验文件完整性'],
  [/extract|unpack|expand|解压/i, '正在解压运行时文件'],
  [/download|fetch|received|下载/i, '正在从 Zarn 官方线路下载'],
  [/dependency|dependencies|package|installing/i, '正在安装所需组件'],
  [/build|bundl|compile/i, '正在安装桌面应用'],
];

// The install stage's progress lines all start with the marker word POST_DOWNLOAD_PROGRESS,
// which would read as "downloading" while the runtime is being unpacked and swapped in; only
// the step word after the percentage says what the line is about.
const POST_DOWNLOAD_MARKER = /^POST_DOWNLOAD_PROGRESS\s+\S*\s*/;

/** The progress screen's title while the run is not completed. */
export function headline(state: BootstrapState): string {
  const current = state.currentStage;
  let looked = 0;
  for (let i = state.logs.length - 1; i >= 0 && looked < HEADLINE_WINDOW; i--) {
    const entry = state.logs[i]!;
    if (current !== null && entry.stage !== undefined && entry.stage !== current) continue;
    looked++;
    const text = cleanedLine(entry).replace(POST_DOWNLOAD_MARKER, '');
    for (const [pattern, title] of HEADLINE_PATTERNS) {
      if (pattern.test(text)) return title;
    }
  }
  if (current === null) return '正在准备安装任务';
  const known = headlineTitleOf(current);
  if (known !== null) return known;
  const title = (Object.hasOwn(state.stages, current) ? state.stages[current]?.info.title : undefined) ?? '';
  if (/download|fetch|repository/i.test(title)) return '下载 Zarn 组件';
  if (/verify|checksum|integrity/i.test(title)) return '校验文件完整性';
  if (/build|desktop/i.test(title)) return '安装桌面应用';
  if (/config|finish|complete/i.test(title)) return '完成本机配置';
  return '安装 Zarn 组件';
}

// ---- download figures -------------------------------------------------------------------

const FIGURES_WINDOW = 200;
const DOWNLOAD_WORDS = /download|fetch|下载/i;
const PERCENT = /(?:^|\s)(100|\d{1,2}(?:\.\d+)?)\s*%(?:\s|$)/;
const RATE = /(\d+(?:\.\d+)?)\s*(B|KB|MB|GB|KiB|MiB|GiB)\s*\/\s*s\b/i;
const RECEIVED_OF_TOTAL = /(\d+(?:\.\d+)?)\s*(B|KB|MB|GB|KiB|MiB|GiB)\s*(?:\/|of)\s*(\d+(?:\.\d+)?)\s*(B|KB|MB|GB|KiB|MiB|GiB)/i;
const TOTAL_IN_PARENTHESES = /\((\d+(?:\.\d+)?)\s*(B|KB|MB|GB|KiB|MiB|GiB)\)/i;

const UNIT_RANK: Readonly<Record<string, number>> = { b: 0, kb: 1, kib: 1, mb: 2, mib: 2, gb: 3, gib: 3 };

/** A sized amount in bytes; KB counts as 1024 bytes, like KiB. */
function sized(number: string, unit: string): number {
  return Number(number) * 1024 ** (UNIT_RANK[unit.toLowerCase()] ?? 0);
}

/** Whether a log line is one of the download's own "DOWNLOAD_PROGRESS" lines. */
export function isProgressLine(entry: LogEntry): boolean {
  return factsOf(entry).progress;
}

/** Percent, sizes and rate of the download, read from the newest lines that tell them. */
export function downloadFigures(logs: readonly LogEntry[]): DownloadFigures {
  let lines = logs.filter(isProgressLine);
  if (lines.length === 0) {
    lines = logs.filter((entry) =>
      entry.stage !== undefined ? groupOf(entry.stage) === 'download' : DOWNLOAD_WORDS.test(cleanedLine(entry)),
    );
  }
  let percent: number | null = null;
  let receivedBytes: number | null = null;
  let totalBytes: number | null = null;
  let bytesPerSecond: number | null = null;
  const oldest = Math.max(0, lines.length - FIGURES_WINDOW);
  for (let i = lines.length - 1; i >= oldest; i--) {
    const text = cleanedLine(lines[i]!);
    if (percent === null) {
      const match = PERCENT.exec(text);
      if (match) percent = Math.min(100, Number(match[1]));
    }
    if (bytesPerSecond === null) {
      const match = RATE.exec(text);
      if (match) bytesPerSecond = sized(match[1]!, match[2]!);
    }
    if (receivedBytes === null || totalBytes === null) {
      const match = RECEIVED_OF_TOTAL.exec(text);
      if (match) {
        receivedBytes = sized(match[1]!, match[2]!);
        totalBytes = sized(match[3]!, match[4]!);
        if (percent === null && totalBytes > 0) percent = Math.min(100, (receivedBytes / totalBytes) * 100);
      }
    }
    if (totalBytes === null && DOWNLOAD_WORDS.test(text)) {
      const match = TOTAL_IN_PARENTHESES.exec(text);
      if (match) totalBytes = sized(match[1]!, match[2]!);
    }
    if (percent !== null && receivedBytes !== null && totalBytes !== null && bytesPerSecond !== null) break;
  }
  return { percent, receivedBytes, totalBytes, bytesPerSecond };
}

// ---- post-download percent and the progress record ----------------------------------------


/** The furthest step the install stage reported, 0 to 100, or null before its first line. */
export function postDownloadPercent(logs: readonly LogEntry[]): number | null {
  let best: number | null = null;
  for (const entry of logs) {
    const value = factsOf(entry).post;
    if (value !== null && value <= 100 && (best === null || value > best)) best = value;
  }
  return best;
}

// The log's part of the progress record, read again only when a line arrived (stage events
// leave the list as it is).
const downloadHalfOf = lastOf(
  (logs: readonly LogEntry[]) => downloadFigures(logs.filter((entry) => entry.stage === 'windows-bundle-download' || isProgressLine(entry))).percent,
);
const postDownloadOf = lastOf(postDownloadPercent);

const clampPercent = (value: unknown) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;

/** How far the run is: stage counts, and for the offline stages download and install as two halves. */
export function progressRecord(state: BootstrapState): ProgressRecord {
  const done = (name: string) => isDone(Object.hasOwn(state.stages, name) ? state.stages[name] : undefined);
  const doneCount = state.stageOrder.filter(done).length;
  const total = state.stageOrder.length;
  const split = state.stageOrder.includes('windows-bundle-download') && state.stageOrder.includes('windows-bundle-install');
  if (!split) {
    const fraction = state.status === 'completed' ? 1 : total === 0 ? 0 : doneCount / total;
    return { done: doneCount, total, fraction, split, downloadPercent: fraction * 100, postDownloadPercent: fraction * 100 };
  }
  let download: number = downloadHalfOf(state.logs) ?? (done('windows-bundle-download') ? 100 : 0);
  let post = postDownloadOf(state.logs) ?? 0;
  if (done('windows-bundle-install')) post = Math.max(post, 96);
  if (done('path')) post = Math.max(post, 97);
  if (done('config-templates') || done('config')) post = Math.max(post, 99);
  if (done('bootstrap-marker') || state.status === 'completed') {
    download = 100;
    post = 100;
  }
  download = clampPercent(download);
  post = clampPercent(post);
  return { done: doneCount, total, fraction: (download + post) / 200, split, downloadPercent: download, postDownloadPercent: post };
}

/** The large percentage: 100 once completed, otherwise whole percents and never above 99. */
export function displayedPercent(state: BootstrapState, progress: ProgressRecord): number {
  if (state.status === 'completed') return 100;
  // Rounded to a millionth first: 0.29 × 100 is 28.999999999999996 in binary floating point.
  const percent = Math.round(clampPercent(progress.fraction * 100) * 1e6) / 1e6;
  return Math.min(99, Math.floor(percent));
}
