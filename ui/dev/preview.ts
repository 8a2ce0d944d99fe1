// Development preview of the wizard (served by `npm run dev` at /dev/preview.html?scene=NAME;
// never part of the build): mounts the page on a recorded run instead of a host, to look at
// every screen without running an install. Scenes: welcome, idle, downloading, extracting,
// logs, full-log, completed, update-completed, update-refused, failed, launch-error.
import { mount } from 'svelte';
import App from '../src/components/App.svelte';
import { COMPLETED, DOWNLOADING, EXTRACTING, log, manifest, running, stateAfter, succeeded, UPDATE_STAGES } from '../src/state/fixtures';
import { LOG_LIMIT } from '../src/state/reducer';
import { bootstrapState, logPath, mode, route } from '../src/state/store';
import type { BootstrapEvent, Mode, Route } from '../src/state/types';
import '../src/style.css';

const UPDATE_REASON = '正在校验并原子替换运行环境，为避免更新损坏，此步骤暂不可取消';
const FAILED: BootstrapEvent[] = [
  ...DOWNLOADING,
  log('windows-bundle-download', 'Windows offline bundle integrity verification failed', 'stderr'),
  { type: 'stage', name: 'windows-bundle-download', state: 'failed', durationMs: 5300, error: 'Windows offline bundle integrity verification failed' },
  { type: 'failed', stage: 'windows-bundle-download', error: 'stage windows-bundle-download failed: Windows offline bundle integrity verification failed' },
];
const LONG_LOG: BootstrapEvent[] = [
  ...EXTRACTING,
  ...Array.from({ length: LOG_LIMIT + 1 }, (_, i) =>
    log('windows-bundle-install', `POST_DOWNLOAD_PROGRESS ${40 + Math.floor((i * 45) / LOG_LIMIT)}% archive-extract  zarn-agent/venv/Lib/site-packages/module_${i}.py`),
  ),
];

const scenes: Record<string, { events: BootstrapEvent[]; route: Route; mode?: Mode; click?: string }> = {
  welcome: { events: [], route: 'welcome' },
  idle: { events: [], route: 'progress' },
  downloading: { events: DOWNLOADING, route: 'progress' },
  extracting: { events: EXTRACTING, route: 'progress' },
  logs: { events: EXTRACTING, route: 'progress', click: '.details-toggle' },
  'full-log': { events: LONG_LOG, route: 'progress', click: '.details-toggle' },
  completed: { events: COMPLETED, route: 'success' },
  'update-completed': {
    events: [manifest(UPDATE_STAGES), ...UPDATE_STAGES.map((s) => succeeded(s.name)), { type: 'complete', installRoot: 'C:\\zarn', marker: null }],
    route: 'progress',
    mode: 'update',
  },
  'update-refused': {
    events: [manifest(UPDATE_STAGES), succeeded('windows-bundle-download'), { type: 'cancellation', allowed: false, reason: UPDATE_REASON }, running('windows-bundle-install')],
    route: 'progress',
    mode: 'update',
  },
  failed: { events: FAILED, route: 'failure', click: 'summary' },
  'launch-error': { events: COMPLETED, route: 'success', click: '.result .btn' },
};

const scene = scenes[new URLSearchParams(location.search).get('scene') ?? 'welcome'] ?? scenes['welcome']!;
mode.set(scene.mode ?? 'install');
logPath.set('C:\\Users\\me\\AppData\\Local\\zarn\\logs\\bootstrap-installer.log');
bootstrapState.set(stateAfter(scene.events));
route.set(scene.route);
mount(App, { target: document.getElementById('app')! });
if (scene.click) requestAnimationFrame(() => document.querySelector<HTMLElement>(scene.click!)?.click());
