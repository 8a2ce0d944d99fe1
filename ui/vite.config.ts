// Builds the installer page into ui/dist: index.html, one script and one style sheet under
// assets/ with content-hashed names, and the logo zarn.png rendered from icons/zarn.svg. The
// host embeds that folder and serves it under a strict content security policy, so the build
// must leave no inline script in the page.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig, type Plugin } from 'vitest/config';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));
const pkg = JSON.parse(readFileSync(here('./package.json'), 'utf8')) as { version: string };

/** The page's logo, rendered from its SVG source at build time (Debian's librsvg2-bin). */
function logo(): Plugin {
  const source = here('../icons/zarn.svg');
  const render = (): Buffer => {
    try {
      return execFileSync('rsvg-convert', ['--width=512', '--height=512', '--format=png', source]);
    } catch (error) {
      throw new Error(`rendering ${source} into zarn.png: ${(error as Error).message} (rsvg-convert comes with Debian's librsvg2-bin)`);
    }
  };
  return {
    name: 'zarn-logo',
    configureServer(server) {
      server.middlewares.use('/zarn.png', (_request, response) => {
        response.setHeader('Content-Type', 'image/png');
        response.end(render());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'zarn.png', source: render() });
    },
  };
}

export default defineConfig({
  plugins: [svelte(), logo()],
  // The official runtime host's name shown in the footer is a build setting, like the host's.
  define: {
    __ZARN_RUNTIME_HOST__: JSON.stringify(process.env.ZARN_RUNTIME_HOST || 'runtime.zarn.app'),
    __ZARN_VERSION__: JSON.stringify(pkg.version),
  },
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // One script, one style sheet; nothing inlined (not even small assets).
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
