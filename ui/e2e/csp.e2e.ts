// The page runs under the shell's content security policy: scripts injected into it do not run.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { useInstaller } from './harness';

const { open } = useInstaller();

// Another origin on loopback that would serve a script, counting the requests it gets.
let foreign: Server;
let foreignRequests = 0;

beforeAll(async () => {
  foreign = createServer((_request, response) => {
    foreignRequests++;
    response.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
    response.end('window.__zarnForeignRan = true;');
  });
  await new Promise<void>((resolve) => foreign.listen(0, '127.0.0.1', resolve));
});

afterAll(async () => {
  await new Promise((resolve) => foreign?.close(resolve));
});

test('an injected inline script and a script from another origin do not run', async () => {
  const foreignUrl = `http://127.0.0.1:${(foreign.address() as AddressInfo).port}/probe.js`;
  // The other origin does serve the script to whoever asks.
  expect(await (await fetch(foreignUrl)).text()).toBe('window.__zarnForeignRan = true;');
  const before = foreignRequests;

  const { page } = await open();
  const result = await page.evaluate(async (url) => {
    const violations: { directive: string; blocked: string }[] = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }));

    const inline = document.createElement('script');
    inline.textContent = 'window.__zarnInlineRan = true;';
    document.head.append(inline);

    const external = document.createElement('script');
    const loaded = new Promise<string>((resolve) => {
      external.onload = () => resolve('load');
      external.onerror = () => resolve('error');
    });
    external.src = url;
    document.head.append(external);
    const outcome = await loaded;

    // Violation reports are queued as tasks of their own.
    while (violations.length < 2) await new Promise((resolve) => setTimeout(resolve, 20));
    const ran = window as unknown as { __zarnInlineRan?: boolean; __zarnForeignRan?: boolean };
    return { inlineRan: ran.__zarnInlineRan ?? false, foreignRan: ran.__zarnForeignRan ?? false, outcome, violations };
  }, foreignUrl);

  expect(result).toEqual({
    inlineRan: false,
    foreignRan: false,
    outcome: 'error',
    violations: [
      { directive: 'script-src-elem', blocked: 'inline' },
      { directive: 'script-src-elem', blocked: foreignUrl },
    ],
  });
  expect(foreignRequests - before, 'requests the page made to the other origin').toBe(0);
});
