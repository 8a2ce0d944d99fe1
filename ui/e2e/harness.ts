// The browser suite's plumbing, real processes only: the local HTTPS runtime host with its
// generated bundles, the installer (build/zarn-setup) in its loopback shell mode, Debian's
// headless Chromium driven by playwright-core, and a small probe put into the page that reads
// what the screens show and records the host's events as the page receives them.

import { spawn, type ChildProcess, type SpawnOptions } from 'node:child_process';
import { constants } from 'node:fs';
import { access, mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';

export const REPO = fileURLToPath(new URL('../..', import.meta.url));
export const SETUP_EXE = process.env.ZARN_SETUP || join(REPO, 'build', 'zarn-setup');
export const SCREENSHOT_DIR = process.env.ZARN_SCREENSHOT_DIR || join(REPO, 'build', 'screenshots');
export const BUNDLE_URL_PATH = '/runtime/releases/1.0.6/zarn-windows-x64-1.0.6.zip';
export const WIZARD_TITLE = 'Zarn 安装向导';
/** The installed stand-in desktop program, below the home folder. */
export const DESKTOP_EXE = 'zarn-agent/apps/desktop/release/win-unpacked/Zarn.exe';

/** How long one wait on the page may take: an install runs 20-60 s on a loaded machine. */
export const PAGE_TIMEOUT = 180_000;

// ---- child processes ------------------------------------------------------------------------

/** A child process whose standard output is kept, so that a test can wait for a line. */
export class Child {
  readonly process: ChildProcess;
  readonly exited: Promise<number | null>;
  private out = '';
  private err = '';
  private changed: () => void = () => {};

  constructor(
    readonly name: string,
    file: string,
    args: readonly string[],
    options: SpawnOptions & { /** also pass standard error on to the suite's */ echoStderr?: boolean } = {},
  ) {
    const { echoStderr = false, ...spawnOptions } = options;
    this.process = spawn(file, args, { ...spawnOptions, stdio: ['ignore', 'pipe', 'pipe'] });
    this.process.stdout!.setEncoding('utf8').on('data', (chunk: string) => {
      this.out += chunk;
      this.changed();
    });
    this.process.stderr!.setEncoding('utf8').on('data', (chunk: string) => {
      this.err += chunk;
      if (echoStderr) process.stderr.write(chunk);
    });
    this.exited = new Promise((resolve) => {
      this.process.on('error', (error) => {
        this.err += `${name}: ${error.message}\n`;
        resolve(null);
      });
      this.process.on('exit', (code, signal) => resolve(code ?? (signal ? 128 : null)));
    });
    void this.exited.then(() => this.changed());
  }

  get stdout(): string {
    return this.out;
  }

  get stderr(): string {
    return this.err;
  }

  /**
   * The first match of `pattern` (a multiline expression) in the standard output. Waits as long
   * as it takes; fails as soon as the process has ended without printing it.
   */
  async line(pattern: RegExp): Promise<RegExpMatchArray> {
    let ended = false;
    void this.exited.then(() => (ended = true));
    for (;;) {
      const found = this.out.match(pattern);
      if (found) return found;
      if (ended || this.process.exitCode !== null || this.process.signalCode !== null) {
        throw new Error(`${this.name} ended (status ${this.process.exitCode ?? this.process.signalCode}) without printing ${pattern}:\n${this.err}`);
      }
      await new Promise<void>((resolve) => {
        this.changed = resolve;
      });
    }
  }

  /** Sends `signal` unless the process has ended already. */
  signal(signal: NodeJS.Signals): void {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill(signal);
  }

  /** Ends the process with SIGTERM (SIGKILL after 30 s) and waits for it. */
  async stop(): Promise<void> {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.signal('SIGCONT'); // a process a test held still must be able to act on the signal
    this.signal('SIGTERM');
    const timer = setTimeout(() => this.signal('SIGKILL'), 30_000);
    await this.exited;
    clearTimeout(timer);
  }
}

async function run(name: string, file: string, args: readonly string[]): Promise<string> {
  const child = new Child(name, file, args);
  const status = await child.exited;
  if (status !== 0) throw new Error(`${name} failed with status ${status}:\n${child.stderr}`);
  return child.stdout;
}

// ---- the runtime host -------------------------------------------------------------------------

/** What the global set-up hands to every test file: the host's folder and its test CA. */
export interface RuntimeHostInfo {
  readonly www: string;
  readonly ca: string;
}

declare module 'vitest' {
  export interface ProvidedContext {
    runtimeHost: RuntimeHostInfo;
  }
}

/**
 * Starts tools/runtime_host.py on 127.0.0.1:443 and [::1]:443 as `localhost`, serving a fresh
 * temporary folder. Port 443 is shared by every test run on the machine through a lock, so the
 * host may first wait its turn for minutes: there is no time limit here.
 */
export async function startRuntimeHost(): Promise<RuntimeHostInfo & { stop(): Promise<void> }> {
  const www = await mkdtemp(join(tmpdir(), 'zarn-e2e-www-'));
  const host = new Child('the runtime host', 'python3', [
    join(REPO, 'tools', 'runtime_host.py'),
    '--root', www,
    '--parent-pid', String(process.pid),
    '--quiet',
    '--wait', '3600',
  ], { echoStderr: true }); // its waiting for the port shows
  try {
    const ca = (await host.line(/^RUNTIME_HOST_CA (.+)$/m))[1]!;
    return {
      www,
      ca,
      async stop() {
        await host.stop();
        await rm(www, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await host.stop();
    await rm(www, { recursive: true, force: true });
    throw error;
  }
}

/** Writes release 1.0.6 into the host's folder with tools/make_bundle.py and the given options. */
export async function makeBundle(host: RuntimeHostInfo, options: readonly string[] = []): Promise<void> {
  await run('make_bundle.py', 'python3', [join(REPO, 'tools', 'make_bundle.py'), '--out', host.www, ...options]);
}

/** Serves the bundle at `rate` bytes per second, or at full speed again with null. */
export async function throttleBundle(host: RuntimeHostInfo, rate: number | null): Promise<void> {
  const rules = join(host.www, '.misbehave.json');
  if (rate === null) {
    await rm(rules, { force: true });
    return;
  }
  // The host reads the rules at every request: the file is replaced whole, never half written.
  const temporary = join(host.www, '.misbehave.json.tmp');
  await writeFile(temporary, JSON.stringify({ [BUNDLE_URL_PATH]: { mode: 'slow', rate } }));
  await rename(temporary, rules);
}

// ---- the browser ------------------------------------------------------------------------------

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

const SIZES = [
  { width: 880, height: 620 },
  { width: 720, height: 520 },
] as const;

/** Shoots the page as `<screen>-<width>x<height>.png` at the window's size and at its minimum. */
export async function shoot(page: Page, screen: string): Promise<void> {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const original = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `${screen}-${size.width}x${size.height}.png`), animations: 'disabled' });
  }
  if (original) await page.setViewportSize(original);
}

// ---- the installer ----------------------------------------------------------------------------

/** One installer process with its own fresh home folder, shown in its own browser context. */
export interface Installer {
  readonly page: Page;
  readonly home: string;
  readonly process: Child;
  /** Uncaught exceptions of the page. */
  readonly pageErrors: string[];
  /** Ends the installer and removes its home; after a failed test, first shows what was left. */
  close(failedTest?: string): Promise<void>;
}

/** The executable may be briefly missing while the build relinks it. */
async function waitForExecutable(path: string): Promise<void> {
  const deadline = Date.now() + 10 * 60_000;
  for (;;) {
    try {
      await access(path, constants.X_OK);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`waiting for the installer ${path}: ${(error as Error).message}`);
      await new Promise((resolve) => setTimeout(resolve, 2_000));
    }
  }
}

/**
 * Starts the installer on a fresh home folder under /tmp, trusting the runtime host's CA, and
 * opens the address it prints (the token is traded for the access cookie there). The page is
 * at the welcome screen, with the probe installed, when this returns.
 */
export async function openInstaller(browser: Browser, host: RuntimeHostInfo): Promise<Installer> {
  await waitForExecutable(SETUP_EXE);
  const home = await mkdtemp('/tmp/zarn-e2e-home-');
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    ZARN_HOME: home,
    SSL_CERT_FILE: host.ca,
    PATH: `${process.env.HOME ?? '/root'}/.dotnet/tools:${process.env.PATH ?? '/usr/bin:/bin'}`,
    DOTNET_CLI_TELEMETRY_OPTOUT: '1',
  };
  // The stand-in desktop program would write its trace elsewhere.
  delete env.ZARN_TEST_DESKTOP_MARKER;
  const setup = new Child('zarn-setup', SETUP_EXE, ['--no-open'], { env });
  let context: BrowserContext | undefined;
  const close = async (failedTest?: string) => {
    if (failedTest !== undefined) await diagnose(failedTest, context?.pages()[0], home, setup);
    await context?.close();
    await setup.stop();
    await rm(home, { recursive: true, force: true });
  };
  try {
    const url = (await setup.line(/^ZARN_SHELL_URL (\S+)$/m))[1]!;
    context = await browser.newContext({ viewport: SIZES[0] });
    const page = await context.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT);
    const pageErrors: string[] = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(url);
    const title = await page.title();
    if (title !== WIZARD_TITLE) {
      throw new Error(`${SETUP_EXE} serves a page titled "${title}", not the installer wizard ("${WIZARD_TITLE}"): the build carries an old page`);
    }
    await screen(page, 'welcome');
    await page.evaluate(installProbe);
    return { page, home, process: setup, pageErrors, close };
  } catch (error) {
    await close();
    throw error;
  }
}

/**
 * Waits until the screen of `route` is shown and has finished entering, so that pointer actions
 * hit their targets where they come to rest instead of being retried while they move.
 */
export async function screen(page: Page, route: string): Promise<void> {
  await page.locator(`[data-route="${route}"]`).waitFor({ timeout: PAGE_TIMEOUT });
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
        .map((animation) => animation.finished.catch(() => undefined)),
    ),
  );
}

/** What a failed test leaves for its reader: the page as it was, and the ends of the logs. */
async function diagnose(test: string, page: Page | undefined, home: string, setup: Child): Promise<void> {
  const report: string[] = [`--- ${test}: what the installer left`];
  if (page) {
    const path = join(SCREENSHOT_DIR, `failed-${test.replace(/[^\w-]+/g, '-').slice(0, 80)}.png`);
    try {
      await mkdir(SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path, animations: 'disabled' });
      report.push(`the page: ${path}`);
    } catch (error) {
      report.push(`no screenshot of the page: ${(error as Error).message}`);
    }
  }
  try {
    const log = (await readFile(join(home, 'logs', 'bootstrap-installer.log'), 'utf8')).trimEnd().split('\n');
    report.push('the end of the installer log:', ...log.slice(-40));
  } catch (error) {
    report.push(`no installer log: ${(error as Error).message}`);
  }
  if (setup.stderr) report.push('zarn-setup standard error:', setup.stderr.trimEnd());
  process.stderr.write(`${report.join('\n')}\n`);
}

/**
 * The fixture of a test file: one browser for the file, and at most one installer per test,
 * closed after it (with its leftovers shown when the test failed). The runtime host is the
 * suite's; its bundle is served at full speed again after every test.
 */
export function useInstaller(): { host: RuntimeHostInfo; open(): Promise<Installer> } {
  const host = inject('runtimeHost');
  let browser: Browser | undefined;
  let installer: Installer | undefined;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async (context) => {
    await throttleBundle(host, null);
    const current = installer;
    installer = undefined;
    if (!current) return;
    await current.close(context.task.result?.state === 'fail' ? context.task.name : undefined);
    expect(current.pageErrors, 'uncaught exceptions in the page').toEqual([]);
  });
  return {
    host,
    async open() {
      installer = await openInstaller(browser!, host);
      return installer;
    },
  };
}

// ---- the probe in the page --------------------------------------------------------------------

export interface CancelView {
  readonly text: string;
  readonly disabled: boolean;
  readonly title: string | null;
}

/** The progress screen as the user sees it. */
export interface ProgressView {
  readonly eyebrow: string;
  readonly heading: string;
  readonly description: string;
  /** The large figure, from the visible digits. */
  readonly percent: number;
  /** The figure's label for assistive technology. */
  readonly percentLabel: string | null;
  /** The small line under the figure. */
  readonly detail: string;
  readonly bar: { readonly value: number; readonly width: string };
  readonly rows: readonly { readonly title: string; readonly state: string; readonly chip: string }[];
  /** The stage list's text when it has no rows. */
  readonly placeholder: string | null;
  readonly tiles: readonly { readonly label: string; readonly value: string; readonly highlighted: boolean }[];
  readonly cancel: CancelView | null;
  /** The status text beside the cancel button. */
  readonly reason: string | null;
}

export interface LogPanelView {
  readonly count: string;
  readonly lines: readonly { readonly text: string; readonly stream: string }[];
  readonly scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

/** One observation of the page: its route, and the progress screen while it is shown. */
export interface Sample {
  readonly route: string | null;
  readonly progress: ProgressView | null;
}

/** A "bootstrap" event's payload as the host sent it. */
export type HostEvent = { readonly type: string } & Record<string, unknown>;

export interface Probe {
  /** Every "bootstrap" payload since `record()` was called, in order. */
  readonly events: HostEvent[];
  /** Every distinct state of the page since `watch()` was called, in order. */
  readonly samples: Sample[];
  /** Opens a second event stream of its own; resolves once it is open. */
  record(): Promise<void>;
  /** Samples the page at every change of its content. */
  watch(): void;
  progress(): ProgressView | null;
  logPanel(): LogPanelView | null;
}

declare global {
  interface Window {
    __zarnE2E: Probe;
  }
}

// Runs inside the page (as the source text of this function), so it refers to nothing outside.
function installProbe(): void {
  const text = (node: Element | null | undefined): string => (node?.textContent ?? '').replace(/\s+/g, ' ').trim();
  const probe: Probe = {
    events: [],
    samples: [],
    record() {
      const source = new EventSource('/events');
      source.onmessage = (message: MessageEvent<string>) => {
        const frame = JSON.parse(message.data) as { event: string; payload: HostEvent };
        if (frame.event === 'bootstrap') probe.events.push(frame.payload);
      };
      return new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
    },
    watch() {
      let last = '';
      const sample = () => {
        const next: Sample = { route: document.querySelector('[data-route]')?.getAttribute('data-route') ?? null, progress: probe.progress() };
        const json = JSON.stringify(next);
        if (json !== last) {
          last = json;
          probe.samples.push(next);
        }
      };
      sample();
      new MutationObserver(sample).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    },
    progress() {
      const screen = document.querySelector('[data-route="progress"]');
      if (!screen) return null;
      const heading = screen.querySelector('h1');
      const figure = screen.querySelector('[role="group"][aria-label^="总进度"]');
      const bar = screen.querySelector('[role="progressbar"][aria-label="安装总进度"]');
      const stages = screen.querySelector('[aria-label="安装步骤"]')!;
      const rows = Array.from(stages.querySelectorAll('[data-state]'), (row) => ({
        title: text(row.querySelector('strong')),
        state: row.getAttribute('data-state') ?? '',
        chip: text(row.lastElementChild),
      }));
      const tiles = Array.from(screen.querySelectorAll('.tile'), (tile) => ({
        label: text(tile.querySelector('.tile-label')),
        value: text(tile.querySelector('.tile-value')),
        highlighted: tile.classList.contains('highlighted'),
      }));
      // The cancel control is the screen's one button besides the log panel's toggle.
      const cancel = screen.querySelector<HTMLButtonElement>('button:not([aria-expanded])');
      const reason = screen.querySelector('[role="status"]');
      return {
        eyebrow: text(heading?.previousElementSibling),
        heading: text(heading),
        description: text(heading?.nextElementSibling),
        percent: Number(text(figure?.firstElementChild).replace('%', '')),
        percentLabel: figure?.getAttribute('aria-label') ?? null,
        detail: text(figure?.lastElementChild),
        bar: { value: Number(bar?.getAttribute('aria-valuenow')), width: (bar?.firstElementChild as HTMLElement | null)?.style.width ?? '' },
        rows,
        placeholder: rows.length === 0 ? text(stages) : null,
        tiles,
        cancel: cancel ? { text: text(cancel), disabled: cancel.disabled, title: cancel.getAttribute('title') } : null,
        reason: reason ? text(reason) : null,
      };
    },
    logPanel() {
      const panel = document.querySelector('[aria-label="安装详情"]');
      if (!panel) return null;
      const lines = Array.from(panel.querySelectorAll('[data-stream]'), (line) => ({
        text: line.textContent ?? '',
        stream: line.getAttribute('data-stream') ?? '',
      }));
      // The scrolling list is the nearest ancestor of the lines that scrolls by itself.
      let list = panel.querySelector('[data-stream]')?.parentElement ?? null;
      while (list && list !== panel && getComputedStyle(list).overflowY !== 'auto' && getComputedStyle(list).overflowY !== 'scroll') {
        list = list.parentElement;
      }
      return {
        count: text(panel.querySelector('header')?.lastElementChild),
        lines,
        scrollTop: list?.scrollTop ?? 0,
        scrollHeight: list?.scrollHeight ?? 0,
        clientHeight: list?.clientHeight ?? 0,
      };
    },
  };
  window.__zarnE2E = probe;
}

/** Reads the progress screen; null while another screen is shown. */
export function readProgress(page: Page): Promise<ProgressView | null> {
  return page.evaluate(() => window.__zarnE2E.progress());
}

/**
 * Polls the progress screen until `test` holds, and returns that very observation, so that
 * every figure checked afterwards belongs to one moment.
 */
export async function waitForProgress(page: Page, what: string, test: (view: ProgressView) => boolean): Promise<ProgressView> {
  const deadline = Date.now() + PAGE_TIMEOUT;
  let view: ProgressView | null = null;
  while (Date.now() < deadline) {
    view = await readProgress(page);
    if (view && test(view)) return view;
    await page.waitForTimeout(50);
  }
  throw new Error(`the progress screen never showed ${what}; last seen: ${JSON.stringify(view)}`);
}

/** The events the probe has recorded so far. */
export function recordedEvents(page: Page): Promise<HostEvent[]> {
  return page.evaluate(() => window.__zarnE2E.events);
}

/** The log lines of the current run among `events`: those after the last manifest. */
export function runLogs(events: readonly HostEvent[]): { line: string; stream?: string }[] {
  const start = events.map((event) => event.type).lastIndexOf('manifest');
  return events.slice(start + 1).filter((event) => event.type === 'log') as unknown as { line: string; stream?: string }[];
}
