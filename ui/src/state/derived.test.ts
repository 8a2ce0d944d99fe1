import { describe, expect, it } from 'vitest';
import {
  COMPLETED,
  DOWNLOAD_LINES,
  DOWNLOADING,
  EXTRACTING,
  INSTALL_LINES_AFTER_EXTRACTION,
  log,
  logs,
  manifest,
  OFFLINE_STAGES,
  running,
  stateAfter,
  succeeded,
  UPDATE_STAGES,
} from './fixtures';
import { cleanLine, displayedPercent, downloadFigures, groupRows, headline, postDownloadPercent, progressRecord } from './derived';
import type { BootstrapEvent, LogEntry } from './types';

const MiB = 1024 * 1024;
const entries = (lines: readonly string[], stage?: string): LogEntry[] => lines.map((line) => (stage ? { stage, line } : { line }));

describe('line cleaning', () => {
  it.each([
    ['\u001b[36m-> Downloading the verified Zarn Windows offline bundle...\u001b[0m', '-> Downloading the verified Zarn Windows offline bundle...'],
    ['[bootstrap] using bundled install.ps1 at C:\\zarn\\bootstrap-cache\\install-bundled-v1.ps1', 'using bundled install.ps1 at C:\\zarn\\bootstrap-cache\\install-bundled-v1.ps1'],
    ['\u001b[32m[OK] \u001b[0mOffline download verified and cached', 'Offline download verified and cached'],
    ['[a] [b] two tags', '[b] two tags'],
    ['no [tag] at the start', 'no [tag] at the start'],
  ])('reads %j as %j', (line, expected) => {
    expect(cleanLine(line)).toBe(expected);
  });
});

describe('display group rows', () => {
  const keys = (events: BootstrapEvent[]) => groupRows(stateAfter(events)).map((row) => row.key);

  it('shows the update list as download, runtime, command, config, finish', () => {
    expect(keys([manifest(UPDATE_STAGES)])).toEqual(['download', 'runtime', 'command', 'config', 'finish']);
  });

  it('maps a stage name in upper case to its group, and an unknown one to runtime', () => {
    expect(keys([manifest([{ name: 'PATH' }, { name: 'Prerequisites' }, { name: 'telemetry' }])])).toEqual(['prepare', 'runtime', 'command']);
  });

  it.each<[string, BootstrapEvent[], object]>([
    ['pending before its stages ran', [], { state: 'pending', completed: 0, total: 2 }],
    ['running while one of them runs', [running('prerequisites')], { state: 'running', completed: 0 }],
    ['succeeded when all succeeded or were skipped', [succeeded('prerequisites'), { type: 'stage', name: 'uv', state: 'skipped' }], { state: 'succeeded', completed: 2 }],
    ['pending between its stages', [succeeded('prerequisites')], { state: 'pending', completed: 1 }],
    ['failed when one failed, even with another running', [running('uv'), { type: 'stage', name: 'prerequisites', state: 'failed' }], { state: 'failed' }],
  ])('is %s', (_, events, expected) => {
    const rows = groupRows(stateAfter([manifest([{ name: 'prerequisites' }, { name: 'uv' }]), ...events]));
    expect(rows[0]).toMatchObject({ key: 'prepare', title: '准备安装环境', description: '检查系统与基础组件', total: 2, ...expected });
  });
});

describe('headline', () => {
  const during = (stage: string, lines: string[]) => headline(stateAfter([manifest(), running(stage), ...logs(stage, lines)]));

  it.each<[string, string, string[], string]>([
    ['a download line', 'windows-bundle-download', DOWNLOAD_LINES.slice(0, 3), '正在从 Zarn 官方线路下载'],
    ['the digest check', 'windows-bundle-download', DOWNLOAD_LINES.slice(0, 7), '正在校验文件完整性'],
    ['an extraction line', 'windows-bundle-install', ['POST_DOWNLOAD_PROGRESS 40% archive-extract'], '正在解压运行时文件'],
    ['a coloured, tagged line', 'path', ['\u001b[33m[!] installing packages'], '正在安装所需组件'],
    ['a build line', 'path', ['Building desktop'], '正在安装桌面应用'],
    ['the newest matching line', 'path', ['checksum ok', 'unpacking'], '正在解压运行时文件'],
    ['the first pattern on one line', 'path', ['extracting after checksum'], '正在校验文件完整性'],
    ['no matching line: the stage title', 'path', ['Added C:\\zarn\\bin to PATH'], '配置 Zarn 启动命令'],
  ])('follows %s', (_, stage, lines, expected) => {
    expect(during(stage, lines)).toBe(expected);
  });

  it('reads the install stage by its step words, not by the progress marker', () => {
    // The marker word contains "DOWNLOAD"; the runtime is being unpacked and swapped in.
    const state = stateAfter([...EXTRACTING, ...logs('windows-bundle-install', INSTALL_LINES_AFTER_EXTRACTION)]);
    expect(headline(state)).toBe('正在解压运行时文件');
    expect(headline(stateAfter([manifest(), running('windows-bundle-install'), log('windows-bundle-install', 'POST_DOWNLOAD_PROGRESS 20% archive-preflight')]))).toBe(
      '安装 Zarn 核心程序',
    );
  });

  it('reads only the current stage and lines without a stage', () => {
    const state = stateAfter([
      manifest(),
      running('windows-bundle-download'),
      log(undefined, 'fetching manifest'),
      log('windows-bundle-download', 'checksum ok'),
      running('path'),
    ]);
    expect(headline(state)).toBe('正在从 Zarn 官方线路下载');
  });

  it('looks no further back than the newest 30 lines', () => {
    const filler = Array.from({ length: 30 }, (_, i) => `PATH entry ${i}`);
    expect(during('path', ['checksum ok', ...filler])).toBe('配置 Zarn 启动命令');
    expect(during('path', ['checksum ok', ...filler.slice(1)])).toBe('正在校验文件完整性');
  });

  it.each([
    ['Fetch repository', '下载 Zarn 组件'],
    ['Verify checksums', '校验文件完整性'],
    ['Desktop shell', '安装桌面应用'],
    ['Finish setup', '完成本机配置'],
    ['Telemetry', '安装 Zarn 组件'],
  ])('names an unknown stage titled %j by its title', (title, expected) => {
    expect(headline(stateAfter([manifest([{ name: 'custom', title }]), running('custom')]))).toBe(expected);
  });

  it('waits for the task while no stage runs', () => {
    expect(headline(stateAfter([manifest()]))).toBe('正在准备安装任务');
  });
});

describe('download figures', () => {
  it.each<[string, string[], object]>([
    [
      'a running line',
      ['DOWNLOAD_PROGRESS 42% 215.0 MiB / 512.0 MiB 8.2 MiB/s'],
      { percent: 42, receivedBytes: 215 * MiB, totalBytes: 512 * MiB, bytesPerSecond: 8.2 * MiB },
    ],
    ['a running line of unknown size', ['DOWNLOAD_PROGRESS 12% 30.5 MiB / unknown 2.1 MiB/s'], { percent: 12, receivedBytes: null, totalBytes: null, bytesPerSecond: 2.1 * MiB }],
    [
      'the newest line of a real download',
      DOWNLOAD_LINES,
      { percent: 100, receivedBytes: 5.1 * MiB, totalBytes: 5.1 * MiB, bytesPerSecond: 11.8 * MiB },
    ],
    [
      'sizes from an older line when the newest has none',
      ['DOWNLOAD_PROGRESS 19% 1.0 MiB / 5.1 MiB 4.5 MiB/s', 'DOWNLOAD_PROGRESS 0% 1.0 MiB / unknown 84.2 MiB/s'],
      { percent: 0, receivedBytes: 1 * MiB, totalBytes: 5.1 * MiB, bytesPerSecond: 84.2 * MiB },
    ],
    ['the progress lines only, when there are any', ['DOWNLOAD_PROGRESS 7% 1.0 MiB / 14.0 MiB 1.0 MiB/s', 'download 90% (3 GB)'], { percent: 7, totalBytes: 14 * MiB }],
  ])('reads %s', (_, lines, expected) => {
    expect(downloadFigures(entries(lines, 'windows-bundle-download'))).toMatchObject(expected);
  });

  it.each<[string, LogEntry[], object]>([
    ['a percent from sizes', [{ stage: 'repository', line: 'Received 256 KB of 1 MB' }], { percent: 25, receivedBytes: 256 * 1024, totalBytes: MiB }],
    ['a total in parentheses on a download line', [{ line: 'Downloading bundle.zip (1.5 GiB)' }], { totalBytes: 1.5 * 1024 * MiB, percent: null }],
    ['no total in parentheses elsewhere', [{ stage: 'update', line: 'Copying (3 MB)' }], { totalBytes: null }],
    ['lines of other stages not at all', [{ stage: 'path', line: 'download 50% 1 MB/s' }], { percent: null, bytesPerSecond: null }],
    ['a percent capped at 100', [{ stage: 'update', line: 'fetched 2 GB / 1 GB' }], { percent: 100 }],
    ['a percent only between blanks', [{ stage: 'update', line: 'download 50%done' }], { percent: null }],
    ['a case-insensitive unit', [{ stage: 'update', line: '3 kib/S' }], { bytesPerSecond: 3 * 1024 }],
  ])('falls back to download lines for %s', (_, lines, expected) => {
    expect(downloadFigures(lines)).toMatchObject(expected);
  });

  it('reads nothing older than the newest 200 lines', () => {
    const old = 'DOWNLOAD_PROGRESS 10% 1.0 MiB / 10.0 MiB 1.0 MiB/s';
    const newer = Array.from({ length: 200 }, () => 'DOWNLOAD_PROGRESS 50%');
    expect(downloadFigures(entries([old, ...newer]))).toMatchObject({ percent: 50, totalBytes: null, bytesPerSecond: null });
    expect(downloadFigures(entries([old, ...newer.slice(1)]))).toMatchObject({ percent: 50, totalBytes: 10 * MiB, bytesPerSecond: MiB });
  });
});

describe('post-download percent', () => {
  it.each<[string[], number | null]>([
    [[], null],
    [['DOWNLOAD_PROGRESS 100% 5.1 MiB / 5.1 MiB 11.8 MiB/s'], null],
    [DOWNLOAD_LINES, 5],
    [['POST_DOWNLOAD_PROGRESS 40% archive-extract', 'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete'], 40],
    [['\u001b[0m[bootstrap] POST_DOWNLOAD_PROGRESS 100%'], 100],
    [['POST_DOWNLOAD_PROGRESS 101% x', 'POST_DOWNLOAD_PROGRESS 7.5% x', 'note: POST_DOWNLOAD_PROGRESS 60% x'], null],
  ])('of %j is %j', (lines, expected) => {
    expect(postDownloadPercent(entries(lines))).toBe(expected);
  });
});

describe('progress record and displayed percentage', () => {
  const at = (events: BootstrapEvent[]) => {
    const state = stateAfter(events);
    const record = progressRecord(state);
    return { ...record, shown: displayedPercent(state, record) };
  };
  const nothingRan = [manifest(), { type: 'cancellation', allowed: true } as BootstrapEvent];

  it.each<[string, BootstrapEvent[], object]>([
    ['before the manifest', [], { done: 0, total: 0, fraction: 0, split: false, shown: 0 }],
    ['at the start of the offline stages', nothingRan, { split: true, downloadPercent: 0, postDownloadPercent: 0, shown: 0 }],
    ['during the download', DOWNLOADING, { downloadPercent: 58, postDownloadPercent: 0, shown: 29 }],
    ['during the extraction', EXTRACTING, { done: 1, downloadPercent: 100, postDownloadPercent: 40, fraction: 0.7, shown: 70 }],
    [
      'after a download that printed no progress',
      [...nothingRan, running('windows-bundle-download'), succeeded('windows-bundle-download')],
      { downloadPercent: 100, postDownloadPercent: 0 },
    ],
    [
      'after the install stage without a progress line',
      [...nothingRan, succeeded('windows-bundle-download'), succeeded('windows-bundle-install')],
      { postDownloadPercent: 96, shown: 98 },
    ],
    ['after path', [...nothingRan, succeeded('windows-bundle-download'), succeeded('path')], { postDownloadPercent: 97 }],
    ['after the templates', [...nothingRan, succeeded('windows-bundle-download'), succeeded('config-templates')], { postDownloadPercent: 99 }],
    [
      'with both halves full while still running',
      [...nothingRan, succeeded('bootstrap-marker')],
      { downloadPercent: 100, postDownloadPercent: 100, fraction: 1, shown: 99 },
    ],
    ['after completion', COMPLETED, { done: 5, total: 5, fraction: 1, shown: 100 }],
  ])('%s', (_, events, expected) => {
    expect(at(events)).toMatchObject(expected);
  });

  it.each<[string, BootstrapEvent[], object]>([
    ['counts stages done', [succeeded('a'), { type: 'stage', name: 'b', state: 'skipped' }], { done: 2, total: 4, fraction: 0.5, split: false, shown: 50 }],
    ['ignores failed ones', [{ type: 'stage', name: 'a', state: 'failed' }], { done: 0, fraction: 0 }],
    ['is whole at completion', [{ type: 'complete', installRoot: 'x' }], { done: 0, fraction: 1, shown: 100 }],
    ['never shows above 99 while running', [succeeded('a'), succeeded('b'), succeeded('c'), succeeded('d')], { fraction: 1, shown: 99 }],
  ])('without both offline halves %s', (_, events, expected) => {
    expect(at([manifest(['a', 'b', 'c', 'd'].map((name) => ({ name }))), ...events])).toMatchObject(expected);
  });

  it('splits only when both offline stages are listed', () => {
    expect(at([manifest(OFFLINE_STAGES.filter((s) => s.name !== 'windows-bundle-install'))]).split).toBe(false);
  });
});
