// Runs as the host reports them, for the tests and the development preview (never imported by
// the page itself). The log lines are the install engine's own, as it prints them.

import { INITIAL_STATE, reduceAll } from './reducer';
import type { BootstrapEvent, BootstrapState, StageInfo } from './types';

/** The five offline stages in install order, as the engine's manifest lists them. */
export const OFFLINE_STAGES: StageInfo[] = [
  { name: 'windows-bundle-download', title: 'Download the Windows offline bundle', category: 'runtime', needs_user_input: false },
  { name: 'windows-bundle-install', title: 'Install the Windows offline bundle', category: 'runtime', needs_user_input: false },
  { name: 'path', title: 'Configure PATH', category: 'environment', needs_user_input: false },
  { name: 'config-templates', title: 'Write configuration templates', category: 'config', needs_user_input: false },
  { name: 'bootstrap-marker', title: 'Write the install marker', category: 'finish', needs_user_input: false },
];

/** The update run's fixed list: the same five stages under the host's own titles. */
export const UPDATE_STAGES: StageInfo[] = [
  { name: 'windows-bundle-download', title: 'Downloading the offline runtime', category: 'update', needs_user_input: false },
  { name: 'windows-bundle-install', title: 'Installing the offline runtime', category: 'update', needs_user_input: false },
  { name: 'path', title: 'Updating command paths', category: 'update', needs_user_input: false },
  { name: 'config-templates', title: 'Updating configuration templates', category: 'update', needs_user_input: false },
  { name: 'bootstrap-marker', title: 'Finalizing the installation', category: 'update', needs_user_input: false },
];

/** What `windows-bundle-download` prints for a 5.1 MiB bundle (a real run, shortened). */
export const DOWNLOAD_LINES = [
  '-> Downloading the verified Zarn Windows offline bundle...',
  'DOWNLOAD_PROGRESS 19% 1.0 MiB / 5.1 MiB 4.5 MiB/s',
  'DOWNLOAD_PROGRESS 39% 2.0 MiB / 5.1 MiB 6.0 MiB/s',
  'DOWNLOAD_PROGRESS 58% 3.0 MiB / 5.1 MiB 8.6 MiB/s',
  'DOWNLOAD_PROGRESS 99% 5.1 MiB / 5.1 MiB 13.9 MiB/s',
  'DOWNLOAD_PROGRESS 100% 5.1 MiB / 5.1 MiB 11.8 MiB/s',
  'VERIFYING_SHA256 windows_offline_bundle',
  'SHA256_VERIFIED windows_offline_bundle',
  'POST_DOWNLOAD_PROGRESS 5% download-sha-verified',
  '[OK] Offline download verified and cached',
];

/** What `windows-bundle-install` prints, up to the extraction at 40 percent. */
export const INSTALL_LINES_TO_EXTRACTION = [
  '-> Installing the cached verified Zarn Windows offline bundle...',
  'POST_DOWNLOAD_PROGRESS 8% cache-metadata-verified',
  'VERIFYING_SHA256 windows_offline_bundle',
  'SHA256_VERIFIED windows_offline_bundle',
  'POST_DOWNLOAD_PROGRESS 15% install-sha-verified',
  'POST_DOWNLOAD_PROGRESS 20% archive-preflight',
  'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete',
  'POST_DOWNLOAD_PROGRESS 40% archive-extract',
];

export const INSTALL_LINES_AFTER_EXTRACTION = [
  'POST_DOWNLOAD_PROGRESS 85% archive-extract-complete',
  'POST_DOWNLOAD_PROGRESS 90% runtime-prepared',
  'POST_DOWNLOAD_PROGRESS 92% atomic-swap-start',
  'POST_DOWNLOAD_PROGRESS 96% runtime-installed',
];

export const log = (stage: string | undefined, line: string, stream: 'stdout' | 'stderr' = 'stdout'): BootstrapEvent =>
  stage === undefined ? { type: 'log', line, stream } : { type: 'log', stage, line, stream };

export const logs = (stage: string | undefined, lines: readonly string[]): BootstrapEvent[] => lines.map((line) => log(stage, line));

export const manifest = (stages: StageInfo[] = OFFLINE_STAGES): BootstrapEvent => ({ type: 'manifest', stages, protocolVersion: 1 });

export const running = (name: string): BootstrapEvent => ({ type: 'stage', name, state: 'running' });
export const succeeded = (name: string, durationMs = 1200): BootstrapEvent => ({ type: 'stage', name, state: 'succeeded', durationMs });

/** The record after the events, all received at page clock 1000. */
export function stateAfter(events: readonly BootstrapEvent[], from: BootstrapState = INITIAL_STATE): BootstrapState {
  return reduceAll(
    from,
    events.map((event) => ({ event, at: 1000 })),
    () => {},
  );
}

/** An install run in the middle of extracting the runtime. */
export const EXTRACTING: BootstrapEvent[] = [
  manifest(),
  { type: 'cancellation', allowed: true },
  running('windows-bundle-download'),
  ...logs('windows-bundle-download', DOWNLOAD_LINES),
  succeeded('windows-bundle-download'),
  { type: 'cancellation', allowed: false, reason: '正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消' },
  running('windows-bundle-install'),
  ...logs('windows-bundle-install', INSTALL_LINES_TO_EXTRACTION),
];

/** An install run in the middle of its download. */
export const DOWNLOADING: BootstrapEvent[] = [
  manifest(),
  { type: 'cancellation', allowed: true },
  running('windows-bundle-download'),
  ...logs('windows-bundle-download', DOWNLOAD_LINES.slice(0, 4)),
];

/** A whole install run up to its completion. */
export const COMPLETED: BootstrapEvent[] = [
  ...EXTRACTING,
  ...logs('windows-bundle-install', INSTALL_LINES_AFTER_EXTRACTION),
  succeeded('windows-bundle-install'),
  { type: 'cancellation', allowed: true },
  running('path'),
  succeeded('path'),
  running('config-templates'),
  succeeded('config-templates'),
  running('bootstrap-marker'),
  succeeded('bootstrap-marker'),
  { type: 'complete', installRoot: 'C:\\Users\\me\\AppData\\Local\\zarn\\zarn-agent', marker: { runtimeManifestUrl: 'https://localhost/runtime/releases/1.0.6/manifest.json' } },
  { type: 'cancellation', allowed: false },
];
