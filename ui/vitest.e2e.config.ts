// The browser suite: the real installer, the real runtime host and Debian's headless Chromium.
// Files run one after another (they share the runtime host and its port), and the timeouts
// leave room for installs that take up to a minute on a loaded machine.

import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['e2e/global-setup.ts'],
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 180_000,
    teardownTimeout: 60_000,
    reporters: ['verbose'],
  },
});
