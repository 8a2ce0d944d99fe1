// Drives the page's frame benchmark: builds dev/bench.html in production mode, serves it on
// loopback, opens it in Debian's headless chromium and prints the figures the page posts back.
//   node ui/dev/bench-page.mjs [events per second, default 50] [seconds, default 10]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const ui = fileURLToPath(new URL('..', import.meta.url));
const rate = Number(process.argv[2] ?? 50);
const seconds = Number(process.argv[3] ?? 10);
const out = mkdtempSync(join(tmpdir(), 'zarn-page-bench-'));
const profile = mkdtempSync(join(tmpdir(), 'zarn-page-bench-profile-'));

await build({
  root: ui,
  configFile: join(ui, 'vite.config.ts'),
  logLevel: 'warn',
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(ui, 'dev/bench.html') } },
});

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
let finish;
const result = new Promise((resolve) => (finish = resolve));
const server = createServer((request, response) => {
  if (request.method === 'POST' && request.url === '/result') {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      response.end();
      finish(JSON.parse(body));
    });
    return;
  }
  const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
  try {
    const file = join(out, path);
    if (!file.startsWith(out)) throw new Error('outside');
    response.setHeader('Content-Type', types[extname(file)] ?? 'application/octet-stream');
    response.end(readFileSync(file));
  } catch {
    response.statusCode = 404;
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/dev/bench.html?rate=${rate}&seconds=${seconds}&panel=${process.env.PANEL ?? 1}`;

const browser = spawn(
  'chromium',
  [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-background-timer-throttling',
    '--disable-renderer-backgrounding',
    `--user-data-dir=${profile}`,
    '--window-size=880,620',
    url,
  ],
  { stdio: 'ignore' },
);
const timeout = setTimeout(() => finish({ error: `no result within ${seconds + 60} s` }), (seconds + 60) * 1000);
const figures = await result;
clearTimeout(timeout);
browser.kill();
server.close();
rmSync(out, { recursive: true, force: true });
setTimeout(() => rmSync(profile, { recursive: true, force: true }), 500);

if (figures.error) {
  console.error(`page benchmark: ${figures.error}`);
  process.exit(1);
}
console.log(
  `page: ${figures.events} log events at ${figures.rate}/s over ${figures.seconds} s onto ${figures.linesShown} shown lines: ` +
    `${figures.frames} frames, median ${figures.medianFrameMs.toFixed(1)} ms, p99 ${figures.p99FrameMs.toFixed(1)} ms, ` +
    `max ${figures.maxFrameMs.toFixed(1)} ms, dropped ${figures.droppedFrames}, long animation frames ${figures.longAnimationFrames}, ` +
    `scrolled to bottom: ${figures.scrolledToBottom}; one update (intake, redraw, layout): median ${figures.medianUpdateMs.toFixed(2)} ms, ` +
    `p99 ${figures.p99UpdateMs.toFixed(2)} ms (mean: intake ${figures.parts[0].toFixed(2)}, redraw ${figures.parts[1].toFixed(2)}, ` +
    `layout ${figures.parts[2].toFixed(2)} ms)`,
);
