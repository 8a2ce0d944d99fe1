import { describe, expect, it } from 'vitest';
import { COMPLETED, EXTRACTING, log, manifest, OFFLINE_STAGES, running, stateAfter, succeeded } from './fixtures';
import {
  INITIAL_STATE,
  LOG_LIMIT,
  reduce,
  reduceAll,
  routeAfter,
  STARTING_REASON,
  withLogFolderError,
  withReportedFailure,
} from './reducer';
import type { BootstrapEvent, Mode, Route } from './types';

describe('the record after an event', () => {
  it('starts a run on the manifest, keeping the cancellation policy and dropping the last run', () => {
    const before = stateAfter([{ type: 'failed', error: 'earlier' }, log(undefined, 'old line')]);
    const state = reduce(before, manifest(), 0);
    expect(state).toMatchObject({
      status: 'running',
      protocolVersion: 1,
      stageOrder: OFFLINE_STAGES.map((s) => s.name),
      currentStage: null,
      installRoot: null,
      error: null,
      logs: [],
      cancelAllowed: false,
      cancelReason: null,
    });
    expect(state.stages['path']).toEqual({ info: OFFLINE_STAGES[2], state: null });
  });

  it('reads a manifest without protocol version as null', () => {
    expect(reduce(INITIAL_STATE, { type: 'manifest', stages: [], protocolVersion: null }, 0).protocolVersion).toBeNull();
  });

  it('keeps the first start time of a stage and clears what a new stage event leaves out', () => {
    let state = stateAfter([manifest()]);
    state = reduce(state, running('path'), 5000);
    state = reduce(state, { type: 'stage', name: 'path', state: 'failed', durationMs: 9, error: 'boom' }, 6000);
    state = reduce(state, running('path'), 7000);
    expect(state.stages['path']).toEqual({ info: OFFLINE_STAGES[2], state: 'running', startedAt: 5000, durationMs: undefined, error: undefined });
    expect(state.currentStage).toBe('path');
  });

  it('keeps the current stage when a stage ends', () => {
    const state = stateAfter([manifest(), running('path'), succeeded('path')]);
    expect(state.currentStage).toBe('path');
  });

  it('ignores a stage the manifest did not list, with a warning', () => {
    const before = stateAfter([manifest()]);
    const warnings: unknown[][] = [];
    const after = reduce(before, running('gateway'), 0, (...args) => warnings.push(args));
    expect(after).toBe(before);
    expect(warnings).toEqual([['stage event for unknown stage', 'gateway']]);
  });

  it('ignores a stage called like an object property', () => {
    const before = stateAfter([manifest()]);
    expect(reduce(before, running('constructor'), 0, () => {})).toBe(before);
  });

  it.each<[string, BootstrapEvent, object]>([
    ['cancellation with a reason', { type: 'cancellation', allowed: false, reason: '稍候' }, { cancelAllowed: false, cancelReason: '稍候' }],
    ['cancellation without a reason', { type: 'cancellation', allowed: true }, { cancelAllowed: true, cancelReason: null }],
    [
      'complete',
      { type: 'complete', installRoot: 'C:\\zarn\\zarn-agent', marker: null },
      { status: 'completed', installRoot: 'C:\\zarn\\zarn-agent', currentStage: null, cancelAllowed: false, cancelReason: null },
    ],
    [
      'failed',
      { type: 'failed', stage: 'path', error: 'stage path failed: exit 1' },
      { status: 'failed', error: 'stage path failed: exit 1', currentStage: null, cancelAllowed: false, cancelReason: null },
    ],
  ])('sets the fields of %s', (_, event, fields) => {
    const before = stateAfter([manifest(), { type: 'cancellation', allowed: true }, running('path')]);
    expect(reduce(before, event, 0)).toMatchObject(fields);
  });

  it('ignores an event of an unknown type', () => {
    const before = stateAfter([manifest()]);
    expect(reduce(before, { type: 'progress' } as unknown as BootstrapEvent, 0)).toBe(before);
  });

  it('keeps a log line as received, without absent keys', () => {
    const state = stateAfter([log(undefined, '\u001b[32m[bootstrap] hello'), { type: 'log', stage: 'path', line: 'x', stream: 'stderr' }]);
    expect(state.logs).toEqual([{ line: '\u001b[32m[bootstrap] hello', stream: 'stdout' }, { stage: 'path', line: 'x', stream: 'stderr' }]);
  });

  it('never changes a record in place', () => {
    const before = stateAfter([manifest(), log('path', 'a')]);
    const frozen = JSON.stringify(before);
    stateAfter(COMPLETED, before);
    expect(JSON.stringify(before)).toBe(frozen);
  });
});

describe('the log list', () => {
  const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => log('path', `line ${from + i}`));

  it.each([
    ['one by one', (events: BootstrapEvent[]) => events.reduce((s, e) => reduce(s, e, 0), INITIAL_STATE)],
    ['in one batch', (events: BootstrapEvent[]) => stateAfter(events)],
  ])('drops the oldest line when the 2001st arrives, %s', (_, apply) => {
    const state = apply(lines(LOG_LIMIT + 1));
    expect(state.logs).toHaveLength(LOG_LIMIT);
    expect(state.logs[0]!.line).toBe('line 1');
    expect(state.logs.at(-1)!.line).toBe('line 2000');
  });

  it('keeps the newest 2000 of a batch larger than the limit', () => {
    const state = stateAfter([...lines(10), ...lines(LOG_LIMIT + 5, 10)]);
    expect(state.logs[0]!.line).toBe('line 15');
    expect(state.logs.at(-1)!.line).toBe(`line ${LOG_LIMIT + 14}`);
  });

  it('leaves a batch with the same record as the events one by one', () => {
    const events = [log(undefined, 'before'), ...EXTRACTING, running('ghost'), ...lines(30), succeeded('windows-bundle-install')];
    const oneByOne = events.reduce((s, e) => reduce(s, e, 1000, () => {}), INITIAL_STATE);
    expect(stateAfter(events)).toEqual(oneByOne);
  });
});

describe('the route after an event', () => {
  it.each<[Route, BootstrapEvent, Mode, Route]>([
    ['welcome', manifest(), 'install', 'progress'],
    ['failure', manifest(), 'install', 'progress'],
    ['progress', { type: 'complete', installRoot: 'x' }, 'install', 'success'],
    ['progress', { type: 'complete', installRoot: 'x' }, 'update', 'progress'],
    ['progress', { type: 'failed', error: 'e' }, 'update', 'failure'],
    ['progress', log('path', 'x'), 'install', 'progress'],
    ['progress', running('path'), 'install', 'progress'],
    ['welcome', { type: 'cancellation', allowed: true }, 'install', 'welcome'],
  ])('from %s on %j in %s mode goes to %s', (from, event, mode, to) => {
    expect(routeAfter(from, event, mode)).toBe(to);
  });
});

describe('failures the actions report', () => {
  it('records the first failure as prefix and message', () => {
    const state = withReportedFailure(stateAfter([manifest(), running('path')]), '无法停止当前安装任务', 'no run');
    expect(state).toMatchObject({
      status: 'failed',
      currentStage: null,
      error: '无法停止当前安装任务：no run',
      cancelAllowed: false,
      cancelReason: null,
    });
  });

  it('never overwrites a failure already shown', () => {
    const failed = stateAfter([manifest(), { type: 'failed', error: 'stage path failed' }]);
    expect(withReportedFailure(failed, '安装程序未能启动', 'later')).toBe(failed);
  });

  it.each([
    ['the run error', 'stage path failed', 'stage path failed\n无法打开日志目录：no opener'],
    ['a default', null, '安装未完成\n无法打开日志目录：no opener'],
  ])('adds a log folder failure as a line under %s', (_, error, expected) => {
    const state = error === null ? INITIAL_STATE : stateAfter([{ type: 'failed', error }]);
    const after = withLogFolderError(state, 'no opener');
    expect(after.error).toBe(expected);
    expect(after.status).toBe(state.status);
  });

  it('starts a new run from the initial record, which refuses cancelling while the run starts', () => {
    expect(INITIAL_STATE).toMatchObject({ status: 'idle', stageOrder: [], logs: [], error: null, cancelAllowed: false, cancelReason: STARTING_REASON });
  });
});
