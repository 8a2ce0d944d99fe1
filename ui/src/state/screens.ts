// The words and numbers the progress screen shows, chosen from the run's record and its derived
// values. Kept apart from the components so that the rules can be read (and tested) as tables.

import { byteSize, rateText } from './format';
import type { BootstrapState, DownloadFigures, GroupRow, Mode, ProgressRecord } from './types';

/** The heading: "安装任务已完成" once completed, else the headline. */
export function progressHeading(state: BootstrapState, headline: string): string {
  return state.status === 'completed' ? '安装任务已完成' : headline;
}

/** The line under the heading: what the running display group does. */
export function runningDescription(rows: readonly GroupRow[]): string {
  return rows.find((row) => row.state === 'running')?.description ?? '正在整理安装结果，请稍候。';
}

/** The small line under the percentage. */
export function progressDetail(progress: ProgressRecord): string {
  if (progress.split) {
    return `下载 ${Math.round(progress.downloadPercent)}% · 安装 ${Math.round(progress.postDownloadPercent)}%`;
  }
  return `${progress.done}/${progress.total} 项`;
}

/** Width of the bar's fill in percent: visible from the start of a running run. */
export function barWidth(state: BootstrapState, percent: number): number {
  return state.status === 'running' ? Math.max(2, percent) : percent;
}

export type TileKind = 'percent' | 'size' | 'rate' | 'verify';

export interface TransferTile {
  readonly kind: TileKind;
  readonly label: string;
  readonly value: string;
  readonly highlighted: boolean;
}

/** The four tiles of the transfer strip. `download` is the display group row `download`, if any. */
export function transferTiles(figures: DownloadFigures, download: GroupRow | undefined): TransferTile[] {
  const running = download?.state === 'running';
  const succeeded = download?.state === 'succeeded';
  const { percent, receivedBytes, totalBytes, bytesPerSecond } = figures;

  const percentValue =
    percent !== null ? `${Math.round(percent)}%` : succeeded ? '100%' : running ? '进行中' : '等待中';
  const sizeValue =
    receivedBytes !== null && totalBytes !== null
      ? `${byteSize(receivedBytes)} / ${byteSize(totalBytes)}`
      : totalBytes !== null
        ? `共 ${byteSize(totalBytes)}`
        : succeeded
          ? '已完成'
          : '自动识别';
  const rateValue =
    bytesPerSecond !== null ? rateText(bytesPerSecond) : running ? '实时获取中' : succeeded ? '已完成' : '等待下载';
  const verifyValue = succeeded ? '已通过' : running ? '下载后自动校验' : '等待中';

  return [
    { kind: 'percent', label: '下载进度', value: percentValue, highlighted: running },
    { kind: 'size', label: '文件大小', value: sizeValue, highlighted: false },
    { kind: 'rate', label: '当前速度', value: rateValue, highlighted: false },
    { kind: 'verify', label: '完整性校验', value: verifyValue, highlighted: false },
  ];
}

export interface CancelControl {
  readonly text: string;
  readonly enabled: boolean;
  /** Shown beside the button and as its tooltip; null for none. */
  readonly reason: string | null;
}

/** The cancel button while a run is under way. `requesting`: a request is in flight or was accepted. */
export function cancelControl(state: BootstrapState, mode: Mode, requesting: boolean): CancelControl {
  if (!state.cancelAllowed) return { text: '正在安全完成…', enabled: false, reason: state.cancelReason || null };
  if (requesting) return { text: '正在停止…', enabled: false, reason: null };
  return { text: mode === 'update' ? '取消更新' : '取消安装', enabled: true, reason: null };
}

/** Whether the cancel control is shown at all. */
export function showsCancel(state: BootstrapState): boolean {
  return state.status === 'running';
}
