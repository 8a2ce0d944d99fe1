// What the screens can ask of the host, and the start-up that runs when the page is shown.
// Every host call goes through the ipc module; failures end up in the record as texts.

import { get } from 'svelte/store';
import { invoke, listen } from '../ipc';
import { errorMessage } from './format';
import { INITIAL_STATE, withLogFolderError, withReportedFailure } from './reducer';
import { bootstrapState, flushEvents, homePath, logPath, mode, receive, route } from './store';

/** The start arguments the page sends; the host ignores `commit` and `branch`. */
export const START_ARGS = { commit: null, branch: null, include_desktop: true, zarn_home: null } as const;

let startedUp = false;

/**
 * Asks the host for its paths and mode, subscribes to "bootstrap" for the life of the page and,
 * in update mode, starts the update. A second call does nothing, so the page never holds two
 * subscriptions.
 */
export async function startUp(): Promise<void> {
  if (startedUp) return;
  startedUp = true;
  try {
    const [log, home, reported] = await Promise.all([
      invoke<string>('get_log_path'),
      invoke<string>('get_zarn_home'),
      invoke<string>('get_mode'),
    ]);
    logPath.set(log);
    homePath.set(home);
    mode.set(reported === 'update' ? 'update' : 'install');
  } catch (error) {
    console.warn('failed to fetch installer paths', error);
  }
  await listen('bootstrap', receive);
  if (get(mode) === 'update') await startUpdate();
}

function beginRun(): void {
  flushEvents();
  bootstrapState.set(INITIAL_STATE);
  route.set('progress');
}

export async function startInstall(): Promise<void> {
  beginRun();
  try {
    await invoke('start_bootstrap', { args: START_ARGS });
  } catch (error) {
    reportFailure('安装程序未能启动', error);
  }
}

export async function startUpdate(): Promise<void> {
  beginRun();
  try {
    await invoke('start_update');
  } catch (error) {
    reportFailure('更新程序未能启动', error);
  }
}

/** Asks the host to stop the run; true when it accepted. */
export async function cancel(): Promise<boolean> {
  try {
    return (await invoke<boolean>('cancel_bootstrap')) === true;
  } catch (error) {
    reportFailure('无法停止当前安装任务', error);
    return false;
  }
}

/** Starts the installed desktop application; rejects with the message for the screen to show. */
export async function launchDesktop(): Promise<void> {
  flushEvents();
  const installRoot = get(bootstrapState).installRoot;
  if (!installRoot) throw new Error('没有找到已完成的安装目录。');
  await invoke('launch_zarn_desktop', { installRoot });
}

export async function openLogFolder(): Promise<void> {
  try {
    await invoke('open_log_dir');
  } catch (error) {
    flushEvents();
    bootstrapState.update((state) => withLogFolderError(state, errorMessage(error)));
  }
}

/** Shows the failure screen with `prefix：message`, unless a failure is shown already. */
export function reportFailure(prefix: string, error: unknown): void {
  flushEvents();
  const state = get(bootstrapState);
  const next = withReportedFailure(state, prefix, errorMessage(error));
  if (next === state) return;
  bootstrapState.set(next);
  route.set('failure');
}
