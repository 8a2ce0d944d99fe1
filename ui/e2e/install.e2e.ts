// A full install clicked through the wizard, the launch of the installed desktop program, and a
// failed install that succeeds on retry once the bundle is fixed.

import { chmod, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, expect, test } from 'vitest';
import {
  DESKTOP_EXE,
  makeBundle,
  recordedEvents,
  screen,
  shoot,
  throttleBundle,
  useInstaller,
  waitForProgress,
  type ProgressView,
  type Sample,
} from './harness';

const { host, open } = useInstaller();

const GROUP_TITLES = ['下载并校验安装文件', '安装 Zarn 核心程序', '配置启动命令', '写入初始配置', '完成本机配置'];
const STATE_ORDER = ['pending', 'running', 'succeeded'];
const SPLIT_DETAIL = /^下载 (\d+)% · 安装 (\d+)%$/;

/** What every progress screen of a run must show, whatever the moment. */
function expectConsistent(view: ProgressView): void {
  expect(view.percentLabel).toBe(`总进度 ${view.percent}%`);
  expect(view.bar.value).toBe(view.percent);
  expect(view.percent).toBeLessThanOrEqual(99);
}

/** The progress screen right after a start action, before the host's manifest. */
function expectEmptyRecord(view: ProgressView | null): void {
  expect(view).toMatchObject({
    heading: '正在准备安装任务',
    percent: 0,
    detail: '0/0 项',
    bar: { value: 0, width: '0%' },
    rows: [],
    placeholder: '正在读取安装清单…',
    cancel: null,
  });
}

/** The samples of one run's progress screen, from the start action to the result screen. */
function progressOf(samples: readonly Sample[]): ProgressView[] {
  return samples.flatMap((sample) => (sample.progress ? [sample.progress] : []));
}

/** Percentages never go back, and each stage row only moves forward from pending to succeeded. */
function expectForwardOnly(views: readonly ProgressView[]): void {
  for (let i = 1; i < views.length; i++) {
    expect(views[i]!.percent, `percentage at sample ${i}`).toBeGreaterThanOrEqual(views[i - 1]!.percent);
    const before = views[i - 1]!.rows;
    if (before.length === 0) continue;
    views[i]!.rows.forEach((row, index) => {
      expect(STATE_ORDER.indexOf(row.state), `${row.title} at sample ${i}`).toBeGreaterThanOrEqual(STATE_ORDER.indexOf(before[index]!.state));
    });
  }
}

describe('install', () => {
  test('a full install clicked through from the welcome screen to the launched desktop program', async () => {
    // A 3 MiB bundle at 256 KiB/s: the download takes about 12 s, long enough to look at it.
    await makeBundle(host, ['--total-size', '3M']);
    await throttleBundle(host, 256 * 1024);
    const installer = await open();
    const { page, home } = installer;

    await shoot(page, 'welcome');
    await page.evaluate(() => window.__zarnE2E.watch());
    await page.getByRole('button', { name: '开始安装' }).click();

    // The download, halfway: every figure of the screen read at one moment.
    const downloading = await waitForProgress(page, 'a download in progress', (view) => {
      const detail = view.detail.match(SPLIT_DETAIL);
      return view.rows[0]?.state === 'running' && detail !== null && Number(detail[1]) > 0 && Number(detail[1]) < 100;
    });
    expectConsistent(downloading);
    const [, download, install] = downloading.detail.match(SPLIT_DETAIL)!.map(Number);
    expect(install).toBe(0);
    expect(downloading.percent).toBe(Math.floor(download! / 2));
    expect(downloading.bar.width).toBe(`${Math.max(2, downloading.percent)}%`);
    expect(downloading).toMatchObject({
      eyebrow: '正在安装',
      heading: '正在从 Zarn 官方线路下载',
      description: '从 Zarn 国内官方线路获取文件并核对完整性',
      cancel: { text: '取消安装', disabled: false },
      reason: null,
    });
    expect(downloading.rows).toEqual(
      GROUP_TITLES.map((title, index) => (index === 0 ? { title, state: 'running', chip: '进行中' } : { title, state: 'pending', chip: '等待' })),
    );
    expect(downloading.tiles.map((tile) => tile.label)).toEqual(['下载进度', '文件大小', '当前速度', '完整性校验']);
    expect(downloading.tiles.map((tile) => tile.highlighted)).toEqual([true, false, false, false]);
    expect(downloading.tiles[0]!.value).toBe(`${download}%`);
    expect(downloading.tiles[1]!.value).toMatch(/^\d+(\.\d)? (B|KB|MB) \/ 3\.0 MB$/);
    expect(downloading.tiles[2]!.value).toMatch(/^\d+(\.\d)? (B|KB|MB)\/秒$/);
    expect(downloading.tiles[3]!.value).toBe('下载后自动校验');
    await shoot(page, 'progress');

    await screen(page, 'success');
    const views = progressOf(await page.evaluate(() => window.__zarnE2E.samples));
    expectEmptyRecord(views[0]!);
    views.forEach(expectConsistent);
    expectForwardOnly(views);
    for (const [index, title] of GROUP_TITLES.entries()) {
      expect(views.some((view) => view.rows[index]?.state === 'running'), `${title} shown running`).toBe(true);
    }
    // Once the manifest is in, download and install are shown as two halves.
    expect(views.filter((view) => view.rows.length > 0).every((view) => SPLIT_DETAIL.test(view.detail))).toBe(true);

    await expect.poll(() => page.locator('h1').textContent()).toBe('Zarn 已准备就绪');
    await shoot(page, 'success');

    // Extraction applies no permissions: the stand-in cannot start yet, and the screen says so.
    const exe = join(home, DESKTOP_EXE);
    const trace = join(dirname(exe), 'desktop-started.txt');
    await page.getByRole('button', { name: '立即打开 Zarn' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const alertText = await alert.textContent();
    expect(alertText).toContain('暂时无法打开 Zarn');
    expect(alertText).toContain('安装已经完成，你可以稍后从桌面快捷方式打开。');
    expect(alertText).toContain(`failed to launch ${exe}`);
    expect(alertText).toMatch(/permission denied/i);
    expect(await page.getByRole('button', { name: '立即打开 Zarn' }).isEnabled()).toBe(true);
    expect(existsSync(trace)).toBe(false);

    // Executable, it starts, and the button stays in its opening form.
    await chmod(exe, 0o755);
    const reply = page.waitForResponse((response) => response.url().endsWith('/ipc/launch_zarn_desktop'));
    await page.getByRole('button', { name: '立即打开 Zarn' }).click();
    const opening = page.getByRole('button', { name: '正在打开…' });
    await opening.waitFor();
    expect(await opening.isDisabled()).toBe(true);
    expect(await (await reply).json()).toEqual({ ok: true, value: null });
    await expect.poll(() => existsSync(trace), { timeout: 30_000 }).toBe(true);
    expect(await readFile(trace, 'utf8')).toContain(`cwd=${dirname(exe)}\n`);
    expect(await opening.isDisabled()).toBe(true);
    expect(await alert.count()).toBe(0);
  });

  test('a failed install shows its error and log path, and succeeds on retry once the bundle is fixed', async () => {
    await makeBundle(host, ['--corrupt']);
    const installer = await open();
    const { page, home } = installer;
    await page.evaluate(() => window.__zarnE2E.record());
    await page.getByRole('button', { name: '开始安装' }).click();

    await screen(page, 'failure');
    const failed = (await recordedEvents(page)).find((event) => event.type === 'failed');
    expect(failed?.error).toEqual(expect.any(String));
    expect(await page.locator('.eyebrow').textContent()).toBe('安装未完成');
    expect(await page.locator('h1').textContent()).toBe('这次没有安装成功');

    const details = page.locator('details', { hasText: '错误详情' });
    expect(await details.locator('pre').isVisible()).toBe(false);
    await details.locator('summary').click();
    expect(await details.locator('pre').textContent()).toBe(failed!.error);
    const logPath = join(home, 'logs', 'bootstrap-installer.log');
    expect(await details.getByText('日志位置：').textContent()).toBe(`日志位置：${logPath}`);
    expect(existsSync(logPath)).toBe(true);
    // At the smallest window, bringing the details into view (as keyboard focus does) scrolls
    // only the screen, never the frame: the header stays at the top left.
    await page.setViewportSize({ width: 720, height: 520 });
    await page.evaluate(() => document.querySelector('details pre')!.scrollIntoView({ block: 'end', inline: 'end' }));
    expect(await page.locator('header').first().boundingBox()).toMatchObject({ x: 0, y: 0, width: 720 });
    await page.setViewportSize({ width: 880, height: 620 });
    await shoot(page, 'failure');

    // Retry starts from an empty record and reaches the end with the good bundle.
    await makeBundle(host);
    await page.evaluate(() => window.__zarnE2E.watch());
    await page.getByRole('button', { name: '重新安装' }).click();
    await screen(page, 'success');
    const views = progressOf(await page.evaluate(() => window.__zarnE2E.samples));
    expectEmptyRecord(views[0]!);
    expectForwardOnly(views);
  });
});
