// Cancelling from the progress screen: accepted during the download, refused while the runtime
// is being swapped in.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import {
  PAGE_TIMEOUT,
  makeBundle,
  recordedEvents,
  screen,
  throttleBundle,
  useInstaller,
  waitForProgress,
  type CancelView,
} from './harness';

const INSTALL_REASON = '正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消';

const { host, open } = useInstaller();

describe('cancel', () => {
  test('cancelling during the download stops the run and shows the host error', async () => {
    await makeBundle(host);
    await throttleBundle(host, 512); // the small bundle then takes about 25 s
    const installer = await open();
    const { page, home } = installer;
    await page.evaluate(() => window.__zarnE2E.record());
    await page.getByRole('button', { name: '开始安装' }).click();

    await waitForProgress(page, 'the download running with cancelling allowed', (view) => view.rows[0]?.state === 'running' && view.cancel?.text === '取消安装' && !view.cancel.disabled);
    await page.evaluate(() => window.__zarnE2E.watch());
    await page.getByRole('button', { name: '取消安装' }).click();
    await screen(page, 'failure');

    // From the press until the failure screen, the button stood disabled as "正在停止…".
    const controls = (await page.evaluate(() => window.__zarnE2E.samples))
      .flatMap((sample) => (sample.progress ? [sample.progress] : []))
      .map((view) => view.cancel)
      .filter((cancel): cancel is CancelView => cancel !== null);
    const pressed = controls.findIndex((cancel) => cancel.text === '正在停止…');
    expect(pressed, 'the button after the press').toBeGreaterThanOrEqual(0);
    expect(controls.slice(pressed)).toEqual(controls.slice(pressed).map(() => ({ text: '正在停止…', disabled: true, title: null })));

    const failed = (await recordedEvents(page)).find((event) => event.type === 'failed');
    expect(failed?.error).toMatch(/cancelled by user/);
    const details = page.locator('details', { hasText: '错误详情' });
    await details.locator('summary').click();
    expect(await details.locator('pre').textContent()).toBe(failed!.error);
    expect(existsSync(join(home, 'zarn-agent')), 'nothing installed').toBe(false);
  });

  test('a cancel during the runtime swap is refused and the run still succeeds', async () => {
    await makeBundle(host);
    const installer = await open();
    const { page } = installer;
    await page.getByRole('button', { name: '开始安装' }).click();

    await page.getByRole('status').filter({ hasText: INSTALL_REASON }).waitFor({ timeout: PAGE_TIMEOUT });
    // The control as shown and a cancel sent through the page's own origin, at one moment.
    const { control, reply } = await page.evaluate(async () => {
      const view = window.__zarnE2E.progress();
      const response = await fetch('/ipc/cancel_bootstrap', { method: 'POST', body: '{}' });
      return { control: { cancel: view?.cancel, reason: view?.reason }, reply: { status: response.status, body: await response.json() } };
    });
    expect(control).toEqual({ cancel: { text: '正在安全完成…', disabled: true, title: INSTALL_REASON }, reason: INSTALL_REASON });
    expect(reply).toEqual({ status: 200, body: { ok: true, value: false } });

    await screen(page, 'success');
  });
});
