'use strict';
// Finger changes travel from the gesture handling to the first onFinger given to "install".
const test = require('node:test');
const assert = require('node:assert/strict');
const { testing, tempDir, childEnv, runInChild } = require('./helpers');

// Installs as `install` says, touches a view with a finger and reports what each JavaScript
// callback heard.
function touchAfter(t, install) {
  return runInChild(new Function('addon', 'kit', `return (async () => {
    const heard = { first: [], second: [] };
    const first = (inUse) => heard.first.push(inUse);
    const second = (inUse) => heard.second.push(inUse);
    (${install.toString()})(addon, first, second);
    const { content } = addon.testing.makeWindow(400, 300, { key: true });
    const view = addon.testing.addView(content, 'button', 10, 10, 100, 40);
    addon.selftestPostTouch(view, 20, 20, 0);
    addon.selftestPostTouch(view, 20, 20, 1);
    await kit.logged(addon, 'touch.tap ');
    await kit.sleep(100);
    addon.testing.postMouse(view, 20, 20, 0);
    addon.testing.postMouse(view, 20, 20, 1);
    await kit.until(() => (addon.testing.viewEvents(view).length >= 4 ? true : undefined),
      'the mouse click');
    await kit.sleep(100);
    heard.installed = addon.installed();
    return heard;
  })();`), { addon: testing, env: childEnv(tempDir(t, 'touch-finger-')) });
}

test('only the first onFinger hears finger changes', (t) => {
  const heard = touchAfter(t, (addon, first, second) => {
    addon.install('App', first);
    addon.install('App', second);
  });
  assert.deepEqual(heard.first, [true, false], 'finger, then mouse');
  assert.deepEqual(heard.second, [], 'a later install must not replace the first function');
});

test('an install without a function leaves finger changes to C callers', (t) => {
  const heard = touchAfter(t, (addon, first, second) => {
    addon.install('App');
    addon.install('App', 'not a function');
    addon.install(7, first);
    addon.install('App', second);
  });
  assert.equal(heard.installed, true);
  assert.deepEqual(heard.first, [], 'install with a non-string name must not keep its function');
  assert.deepEqual(heard.second, [true, false], 'the first function given with a name is kept');
});

test('finger reporting never keeps the process alive', (t) => {
  // The child returns right after install; it must end on its own.
  const result = runInChild(async (addon) => {
    addon.install('App', () => {});
    return addon.installed();
  }, { env: childEnv(tempDir(t, 'touch-finger-')) });
  assert.equal(result, true);
});

test('JavaScript on a worker thread changes nothing', (t) => {
  const result = runInChild(async (addon, kit) => {
    const { Worker } = require('node:worker_threads');
    const heard = [];
    const inWorker = await new Promise((resolve, reject) => {
      const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const addon = require(workerData);
        addon.install('Worker', () => {});
        addon.log('from the worker');
        parentPort.postMessage({ installed: addon.installed(), keychain: addon.keychainState() });`,
      { eval: true, workerData: process.env.VELLORO_TOUCH_TESTING_ADDON });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    const installedAfterWorker = addon.installed();
    addon.install('Main', (inUse) => heard.push(inUse));
    const { content } = addon.testing.makeWindow(400, 300, { key: true });
    const view = addon.testing.addView(content, 'button', 10, 10, 100, 40);
    addon.selftestPostTouch(view, 20, 20, 0);
    addon.selftestPostTouch(view, 20, 20, 1);
    await kit.logged(addon, 'touch.tap ');
    await kit.sleep(100);
    return { inWorker, installedAfterWorker, heard, log: kit.messages(addon) };
  }, { addon: testing, env: childEnv(tempDir(t, 'touch-finger-')) });
  assert.deepEqual(result.inWorker, { installed: false, keychain: 'unknown' });
  assert.equal(result.installedAfterWorker, false, 'a worker must not install touch handling');
  assert.deepEqual(result.heard, [true], 'the worker must not take the finger function');
  assert.ok(!result.log.some((m) => m.includes('worker')), 'the worker must not log');
});

test('native code installs with a C callback, and each install replaces it', (t) => {
  const result = runInChild(async (addon, kit) => {
    const heard = [];
    const { content } = addon.testing.makeWindow(400, 300, { key: true });
    const view = addon.testing.addView(content, 'button', 10, 10, 100, 40);
    const tapThenClick = async () => {
      addon.selftestPostTouch(view, 20, 20, 0);
      addon.selftestPostTouch(view, 20, 20, 1);
      const before = addon.testing.viewEvents(view).length;
      await kit.until(() => (addon.testing.viewEvents(view).length >= before + 2 ? true : undefined),
        'the tap');
      addon.testing.postMouse(view, 20, 20, 0);
      addon.testing.postMouse(view, 20, 20, 1);
      await kit.until(() => (addon.testing.viewEvents(view).length >= before + 4 ? true : undefined),
        'the click');
      await kit.sleep(100);
    };
    addon.testing.cInstall('Native Host');
    await tapThenClick();
    const native = addon.testing.cFingerValues();
    addon.install('Native Host', (inUse) => heard.push(inUse));
    await tapThenClick();
    return { native, nativeAfter: addon.testing.cFingerValues(), heard };
  }, { addon: testing, env: childEnv(tempDir(t, 'touch-finger-')) });
  assert.deepEqual(result.native, [1, 0], 'finger, then mouse, as 1 and 0');
  assert.deepEqual(result.nativeAfter, [1, 0], 'the JavaScript install replaced the C callback');
  assert.deepEqual(result.heard, [true, false]);
});

test('an onFinger that throws reaches the host as an uncaught exception', (t) => {
  const result = runInChild(async (addon, kit) => {
    const caught = [];
    const warnings = [];
    process.on('uncaughtException', (error) => caught.push(error.message));
    process.on('warning', (warning) => warnings.push(warning.name));
    addon.install('App', (inUse) => {
      throw new Error(`finger ${inUse}`);
    });
    const { content } = addon.testing.makeWindow(400, 300, { key: true });
    const view = addon.testing.addView(content, 'button', 10, 10, 100, 40);
    addon.selftestPostTouch(view, 20, 20, 0);
    addon.selftestPostTouch(view, 20, 20, 1);
    await kit.until(() => (caught.length >= 1 ? true : undefined), 'the finger\'s exception');
    addon.testing.postMouse(view, 20, 20, 0);
    addon.testing.postMouse(view, 20, 20, 1);
    await kit.until(() => (caught.length >= 2 ? true : undefined), 'the mouse\'s exception');
    return { caught, warnings };
  }, { addon: testing, env: childEnv(tempDir(t, 'touch-finger-')), timeoutMs: 15000 });
  assert.deepEqual(result, { caught: ['finger true', 'finger false'], warnings: [] });
});
