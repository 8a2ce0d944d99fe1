import { describe, expect, it } from 'vitest';
import { displayedPercent, downloadFigures, groupRows, headline, progressRecord } from './derived';
import { COMPLETED, DOWNLOAD_LINES, DOWNLOADING, EXTRACTING, logs, manifest, running, stateAfter, succeeded, UPDATE_STAGES } from './fixtures';
import { INITIAL_STATE } from './reducer';
import { barWidth, cancelControl, progressDetail, progressHeading, runningDescription, showsCancel, transferTiles } from './screens';
import type { BootstrapEvent, BootstrapState, DownloadFigures, GroupRow, Mode } from './types';

/** Everything the top of the progress screen shows for a record. */
function summary(state: BootstrapState) {
  const rows = groupRows(state);
  const progress = progressRecord(state);
  const percent = displayedPercent(state, progress);
  return {
    heading: progressHeading(state, headline(state)),
    description: runningDescription(rows),
    percent,
    detail: progressDetail(progress),
    bar: barWidth(state, percent),
    rows: rows.length,
    cancel: showsCancel(state),
  };
}

describe('the top of the progress screen', () => {
  it.each<[string, BootstrapState, object]>([
    [
      'right after a start action',
      INITIAL_STATE,
      { heading: '正在准备安装任务', description: '正在整理安装结果，请稍候。', percent: 0, detail: '0/0 项', bar: 0, rows: 0, cancel: false },
    ],
    ['at the manifest', stateAfter([manifest()]), { percent: 0, detail: '下载 0% · 安装 0%', bar: 2, rows: 5, cancel: true }],
    [
      'during the download',
      stateAfter(DOWNLOADING),
      { heading: '正在从 Zarn 官方线路下载', description: '从 Zarn 国内官方线路获取文件并核对完整性', percent: 29, detail: '下载 58% · 安装 0%' },
    ],
    ['during the extraction', stateAfter(EXTRACTING), { heading: '正在解压运行时文件', description: '部署运行环境、桌面应用与办公组件', detail: '下载 100% · 安装 40%' }],
    ['after an install completed', stateAfter(COMPLETED), { heading: '安装任务已完成', percent: 100, bar: 100, cancel: false }],
    [
      'after an update completed',
      stateAfter([manifest(UPDATE_STAGES), ...UPDATE_STAGES.map((s) => succeeded(s.name)), { type: 'complete', installRoot: 'x', marker: null }]),
      { heading: '安装任务已完成', percent: 100, detail: '下载 100% · 安装 100%', cancel: false },
    ],
    ['after a failure', stateAfter([...DOWNLOADING, { type: 'failed', error: 'e' }]), { bar: 29, cancel: false }],
    ['with stages counted', stateAfter([manifest([{ name: 'path' }, { name: 'config' }]), succeeded('path')]), { detail: '1/2 项', percent: 50 }],
  ])('%s', (_, state, expected) => {
    expect(summary(state)).toMatchObject(expected);
  });
});

describe('the cancel control', () => {
  const INSTALL_REASON = '正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消';
  const UPDATE_REASON = '正在校验并原子替换运行环境，为避免更新损坏，此步骤暂不可取消';
  const policy = (allowed: boolean, reason?: string): BootstrapEvent =>
    reason === undefined ? { type: 'cancellation', allowed } : { type: 'cancellation', allowed, reason };

  it.each<[string, BootstrapEvent[], Mode, boolean, object]>([
    ['allowed, in update mode', [policy(true)], 'update', false, { text: '取消更新', enabled: true, reason: null }],
    ['allowed, in install mode', [policy(true)], 'install', false, { text: '取消安装', enabled: true, reason: null }],
    ['allowed, with a request in flight', [policy(true)], 'install', true, { text: '正在停止…', enabled: false, reason: null }],
    ['before the first policy', [], 'install', false, { text: '正在安全完成…', enabled: false, reason: '正在启动任务，请稍候…' }],
    ['refused during the install stage', [policy(false, INSTALL_REASON)], 'install', true, { text: '正在安全完成…', enabled: false, reason: INSTALL_REASON }],
    ['refused during the update install stage', [running('windows-bundle-install'), policy(false, UPDATE_REASON)], 'update', false, { text: '正在安全完成…', enabled: false, reason: UPDATE_REASON }],
    ['refused without a reason', [policy(false)], 'install', false, { text: '正在安全完成…', enabled: false, reason: null }],
  ])('%s', (_, events, mode, requesting, expected) => {
    expect(cancelControl(stateAfter([manifest(), ...events]), mode, requesting)).toEqual(expected);
  });
});

describe('the transfer strip', () => {
  const row = (state: GroupRow['state']): GroupRow => ({ key: 'download', title: '', description: '', state, completed: 0, total: 1 });
  const none: DownloadFigures = { percent: null, receivedBytes: null, totalBytes: null, bytesPerSecond: null };
  const values = (figures: DownloadFigures, download: GroupRow | undefined) => transferTiles(figures, download).map((t) => t.value);

  it.each<[string, DownloadFigures, GroupRow | undefined, string[]]>([
    ['before the download', none, row('pending'), ['等待中', '自动识别', '等待下载', '等待中']],
    ['without a download row', none, undefined, ['等待中', '自动识别', '等待下载', '等待中']],
    ['while it runs without figures', none, row('running'), ['进行中', '自动识别', '实时获取中', '下载后自动校验']],
    ['after it succeeded without figures', none, row('succeeded'), ['100%', '已完成', '已完成', '已通过']],
    ['after it failed', none, row('failed'), ['等待中', '自动识别', '等待下载', '等待中']],
    ['with a total only', { ...none, percent: 41.6, totalBytes: 1536 }, row('running'), ['42%', '共 1.5 KB', '实时获取中', '下载后自动校验']],
  ])('%s', (_, figures, download, expected) => {
    expect(values(figures, download)).toEqual(expected);
  });

  it('shows a real download line, highlighting the first tile while the download runs', () => {
    const state = stateAfter([manifest(), running('windows-bundle-download'), ...logs('windows-bundle-download', DOWNLOAD_LINES.slice(0, 3))]);
    const download = groupRows(state).find((r) => r.key === 'download');
    expect(transferTiles(downloadFigures(state.logs), download)).toEqual([
      { kind: 'percent', label: '下载进度', value: '39%', highlighted: true },
      { kind: 'size', label: '文件大小', value: '2.0 MB / 5.1 MB', highlighted: false },
      { kind: 'rate', label: '当前速度', value: '6.0 MB/秒', highlighted: false },
      { kind: 'verify', label: '完整性校验', value: '下载后自动校验', highlighted: false },
    ]);
  });
});
