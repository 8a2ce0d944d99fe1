// Frame benchmark of the progress screen (built and driven by dev/bench-page.mjs, never part of
// the page): the log panel open on a full list of 2,000 lines, fed through the page's own event
// intake at a steady rate, while every animation frame's interval is recorded. The result is
// posted back to the driver as JSON.
import { flushSync, mount, tick } from 'svelte';
import App from '../src/components/App.svelte';
import { EXTRACTING, log, stateAfter } from '../src/state/fixtures';
import { LOG_LIMIT } from '../src/state/reducer';
import { bootstrapState, flushEvents, receive, route } from '../src/state/store';
import '../src/style.css';

const params = new URLSearchParams(location.search);
const rate = Number(params.get('rate') ?? 50);
const seconds = Number(params.get('seconds') ?? 10);

const line = (i: number) =>
  log('windows-bundle-install', `POST_DOWNLOAD_PROGRESS ${40 + Math.floor(i / 100) % 45}% archive-extract  zarn-agent/venv/Lib/site-packages/package_${i}/module.py`);

bootstrapState.set(stateAfter([...EXTRACTING, ...Array.from({ length: LOG_LIMIT }, (_, i) => line(i))]));
route.set('progress');
mount(App, { target: document.getElementById('app')! });
await tick();
if (params.get('panel') !== '0') document.querySelector<HTMLElement>('.details-toggle')!.click();

// Long animation frames, where the browser reports them: frames whose work took over 50 ms.
let longFrames = 0;
try {
  new PerformanceObserver((list) => (longFrames += list.getEntries().length)).observe({ type: 'long-animation-frame', buffered: false });
} catch {
  longFrames = -1;
}

const intervals: number[] = [];
let last = 0;
let measuring = false;
function frame(now: number) {
  if (measuring && last > 0) intervals.push(now - last);
  last = now;
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

await new Promise((resolve) => setTimeout(resolve, 1500));
measuring = true;
let sent = 0;
const started = performance.now();
await new Promise<void>((resolve) => {
  const timer = setInterval(() => {
    // Sends what is due by now, so a late timer catches up instead of lowering the rate.
    const due = Math.floor(((performance.now() - started) / 1000) * rate);
    while (sent < due) receive(line(LOG_LIMIT + sent++));
    if (performance.now() - started >= seconds * 1000) {
      clearInterval(timer);
      resolve();
    }
  }, 1000 / Math.min(rate, 250));
});
await new Promise((resolve) => setTimeout(resolve, 300));
measuring = false;

// The cost of one update on its own: a line through the intake, the page redrawn, laid out and
// scrolled (the log panel reads its height), measured synchronously.
const updates: number[] = [];
const parts = [0, 0, 0];
for (let i = 0; i < 200; i++) {
  const at = performance.now();
  receive(line(LOG_LIMIT + sent++));
  flushEvents();
  const reduced = performance.now();
  flushSync();
  const drawn = performance.now();
  void document.body.offsetHeight;
  const laid = performance.now();
  parts[0]! += reduced - at;
  parts[1]! += drawn - reduced;
  parts[2]! += laid - drawn;
  updates.push(laid - at);
}
updates.sort((a, b) => a - b);
console.log(`update parts (mean ms): intake and derived values ${parts[0]! / 200}, redraw ${parts[1]! / 200}, layout ${parts[2]! / 200}`);

const sorted = [...intervals].sort((a, b) => a - b);
const median = sorted[Math.floor(sorted.length / 2)] ?? 0;
const list = document.querySelector('.log-lines') ?? document.body;
const result = {
  rate,
  seconds,
  events: sent,
  frames: intervals.length,
  medianFrameMs: median,
  p99FrameMs: sorted[Math.floor(sorted.length * 0.99)] ?? 0,
  maxFrameMs: sorted.at(-1) ?? 0,
  // A frame is dropped when its interval is at least one and a half of the usual one.
  droppedFrames: intervals.filter((ms) => ms >= median * 1.5).length,
  longAnimationFrames: longFrames,
  linesShown: list.querySelectorAll('.log-line').length,
  parts: parts.map((t) => t / 200),
  medianUpdateMs: updates[100] ?? 0,
  p99UpdateMs: updates[198] ?? 0,
  scrolledToBottom: Math.abs(list.scrollHeight - list.clientHeight - list.scrollTop) <= 1,
};
await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
