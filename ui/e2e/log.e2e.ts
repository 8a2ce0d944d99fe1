// The log panel keeps the newest 2000 lines of a run that prints more, and follows the newest.

import { chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';
import {
  PAGE_TIMEOUT,
  makeBundle,
  recordedEvents,
  runLogs,
  screen,
  useInstaller,
} from './harness';

const EXTRA_SKILLS = 2100;
const LIMIT = 2000;

const { host, open } = useInstaller();

test('the 2,001st log line drops the oldest, and the panel follows the newest', async () => {
  // The bundle's skill synchronizer prints "Seeded skill <name>" for each of these.
  const skills = Array.from({ length: EXTRA_SKILLS }, (_, i) => {
    const name = `e2e-skill-${String(i).padStart(4, '0')}`;
    return `--extra-file=zarn-agent/skills/${name}/SKILL.md=---\nname: ${name}\ndescription: Filler skill.\n---\n`;
  });
  await makeBundle(host, skills);
  const installer = await open();
  const { page, home, process: setup } = installer;
  await page.evaluate(() => window.__zarnE2E.record());
  await page.getByRole('button', { name: '开始安装' }).click();
  await screen(page, 'progress');
  await page.getByRole('button', { name: '查看安装详情' }).click();

  // Extraction applies no permissions, so the synchronizer's stand-in Python could not start
  // and the install would fall back to a silent copy. It is made executable once the runtime is
  // swapped in; the synchronizer runs two stages later.
  const python = join(home, 'zarn-agent', 'venv', 'Scripts', 'python.exe');
  await expect.poll(() => existsSync(python), { timeout: PAGE_TIMEOUT, interval: 50 }).toBe(true);
  await chmod(python, 0o755);

  await expect
    .poll(async () => runLogs(await recordedEvents(page)).length, { timeout: PAGE_TIMEOUT, interval: 100 })
    .toBeGreaterThan(LIMIT);
  // The installer is held still so that the page and the recorded stream settle on the same
  // lines; it goes on at the end.
  setup.signal('SIGSTOP');
  try {
    const read = async () => {
      const [panel, events] = await page.evaluate(() => [window.__zarnE2E.logPanel(), window.__zarnE2E.events] as const);
      return { panel, sent: runLogs(events) };
    };
    let seen = await read();
    await expect
      .poll(async () => {
        seen = await read();
        return seen.panel?.lines.length === LIMIT && seen.panel.lines.at(-1)?.text === seen.sent.at(-1)?.line;
      }, { timeout: 60_000 })
      .toBe(true);
    const { sent } = seen;
    const shown = seen.panel!;
    expect(sent.length).toBeGreaterThan(LIMIT);
    expect(sent.some((entry) => entry.line.startsWith('Seeded skill e2e-skill-'))).toBe(true);
    expect(shown.count).toBe(`${LIMIT} 行`);
    expect(shown.lines[0]!.text).not.toBe(sent[0]!.line);
    expect(shown.lines).toEqual(sent.slice(-LIMIT).map((entry) => ({ text: entry.line, stream: entry.stream ?? 'stdout' })));
    expect(shown.scrollHeight).toBeGreaterThan(shown.clientHeight);
    expect(shown.scrollTop + shown.clientHeight, 'scrolled to the bottom').toBeGreaterThanOrEqual(shown.scrollHeight - 1);
  } finally {
    setup.signal('SIGCONT');
  }
  await screen(page, 'success');
});
