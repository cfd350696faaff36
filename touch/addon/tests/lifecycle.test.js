'use strict';
// The add-on's life in a process: workers that load it and go away, and a process that ends
// while the touch log cannot be written. Each case runs in a child process of its own, since
// the fault it guards against ends the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { testing, tempDir, childEnv, runInChild } = require('./helpers');

// A worker loads the add-on before the main thread has, uses it as `install` says and exits;
// then the main thread loads it and installs.
function workerFirst(t, install) {
  return runInChild(new Function('addon', 'kit', `return (async () => {
    const { Worker } = require('node:worker_threads');
    const file = process.env.VELLORO_TOUCH_TESTING_ADDON;
    const exitCode = await new Promise((resolve, reject) => {
      const worker = new Worker(\`
        const { workerData } = require('node:worker_threads');
        const addon = require(workerData);
        (${install.toString()})(addon);
        addon.log('from the worker');\`, { eval: true, workerData: file });
      worker.once('exit', resolve);
      worker.once('error', reject);
    });
    // Code left running in the worker's copy of the add-on would have crashed by now.
    await kit.sleep(300);
    const main = require(file);
    const installedBefore = main.installed();
    main.install('Main');
    return { exitCode, installedBefore, installed: main.installed(), log: kit.messages(main) };
  })();`), { addon: testing, env: childEnv(tempDir(t, 'touch-life-')), preload: false });
}

test('a worker that loads the add-on first and exits leaves the process whole', async (t) => {
  const cases = [
    ['loads only', () => {}],
    ['installs without a function', (addon) => addon.install('Worker')],
    ['installs with a function', (addon) => addon.install('Worker', () => {})],
  ];
  for (const [name, install] of cases) {
    await t.test(name, (t) => {
      const result = workerFirst(t, install);
      assert.equal(result.exitCode, 0);
      assert.equal(result.installedBefore, false, 'the worker must not have installed');
      assert.equal(result.installed, true, 'the main thread is the one that installs');
      assert.deepEqual(result.log, ['touch.install app=Main longPress=true dragScroll=true']);
    });
  }
});

// A state folder for the app "Stalled" whose touch log is a FIFO without a reader, a stand-in
// for a stalled file system: opening the log never returns.
function stalledLogState(t) {
  const state = tempDir(t, 'touch-life-');
  const folder = path.join(state, 'Stalled');
  execFileSync('mkdir', ['-p', folder]);
  execFileSync('mkfifo', [path.join(folder, 'touch.log')]);
  return state;
}

test('the process ends although the touch log cannot be written', (t) => {
  const state = stalledLogState(t);
  const result = runInChild(async (addon) => {
    addon.install('Stalled');
    addon.log('a line that cannot be written');
    return addon.installed();
  }, { env: childEnv(state) });
  assert.equal(result, true);
});

test('flushLog gives up on a stalled touch log after a bounded time', (t) => {
  const state = stalledLogState(t);
  const result = runInChild(async (addon) => {
    addon.install('Stalled');
    addon.log('a line that cannot be written');
    return addon.testing.flushLog() ?? 'gave up';
  }, { addon: testing, env: childEnv(state), timeoutMs: 15000 });
  assert.equal(result, 'gave up');
});
