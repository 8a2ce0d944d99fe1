// One local runtime host for the whole browser suite; each test writes the bundle it needs
// into the host's folder.

import type { TestProject } from 'vitest/node';
import { startRuntimeHost } from './harness';

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const host = await startRuntimeHost();
  project.provide('runtimeHost', { www: host.www, ca: host.ca });
  return () => host.stop();
}
