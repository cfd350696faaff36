'use strict';
// The five JavaScript functions: their order, results and argument rules.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { product, testing, tempDir, childEnv, runInChild, logMessages } = require('./helpers');

test('exports the five functions in order', (t) => {
  const env = childEnv(tempDir(t, 'touch-iface-'));
  const keys = runInChild(async (addon) => Object.keys(addon), { env });
  assert.deepEqual(keys, ['install', 'log', 'installed', 'keychainState', 'selftestPostTouch']);
  const types = runInChild(
    async (addon) => [addon.installed(), addon.keychainState(), addon.log('x'), addon.install()],
    { env });
  assert.deepEqual(types, [false, 'unknown', null, null], 'results: boolean, string, undefined');
});

test('install with arguments of the wrong kind installs nothing', async (t) => {
  const cases = [
    ['no arguments', async (addon) => { addon.install(); return addon.installed(); }],
    ['a number', async (addon) => { addon.install(42); return addon.installed(); }],
    ['an object', async (addon) => { addon.install({ name: 'App' }, () => {}); return addon.installed(); }],
  ];
  for (const [name, body] of cases) {
    await t.test(name, (t) => {
      assert.equal(runInChild(body, { env: childEnv(tempDir(t, 'touch-iface-')) }), false);
    });
  }
});

test('install with a name installs once and logs it', (t) => {
  const state = tempDir(t, 'touch-iface-');
  const result = runInChild(async (addon) => {
    addon.install('Sample App');
    addon.install('Other', () => {});
    return addon.installed();
  }, { env: childEnv(state) });
  assert.equal(result, true);
  assert.deepEqual(logMessages(path.join(state, 'SampleApp', 'touch.log')),
    ['touch.install app=SampleApp longPress=true dragScroll=true'],
    'the second install must change nothing');
});

test('an app name longer than 95 bytes is cut to its first 95 bytes', (t) => {
  const state = tempDir(t, 'touch-iface-');
  // The dots vanish in the log's name filter, so what is left shows where the cut fell.
  const name = '.'.repeat(94) + 'XY';
  runInChild(new Function('addon', `return (async () => addon.install(${JSON.stringify(name)}))();`),
    { env: childEnv(state) });
  assert.deepEqual(logMessages(path.join(state, 'X', 'touch.log')),
    ['touch.install app=X longPress=true dragScroll=true']);
});

test('selftestPostTouch refuses what is not a live view handle or a finite point', (t) => {
  const env = childEnv(tempDir(t, 'touch-iface-'));
  const results = runInChild(async (addon) => {
    addon.install('App');
    const { content } = addon.testing.makeWindow(400, 300, { key: true });
    const view = addon.testing.addView(content, 'view', 0, 0, 100, 100);
    const stale = addon.testing.addView(content, 'view', 0, 0, 10, 10);
    addon.testing.removeView(stale);
    const bogus = Buffer.alloc(8);
    bogus.writeBigUInt64LE(0x1234567890n);
    return {
      threeArguments: addon.selftestPostTouch(view, 10, 10),
      shortBuffer: addon.selftestPostTouch(view.subarray(0, 4), 10, 10, 0),
      notABuffer: addon.selftestPostTouch('view', 10, 10, 0),
      nullAddress: addon.selftestPostTouch(Buffer.alloc(8), 10, 10, 0),
      unknownAddress: addon.selftestPostTouch(bogus, 10, 10, 0),
      removedView: addon.selftestPostTouch(stale, 5, 5, 0),
      liveView: addon.selftestPostTouch(view, 10, 10, 0),
      unreadableNumbers: addon.selftestPostTouch(view, 'x', null, {}),
      notANumber: addon.selftestPostTouch(view, NaN, 10, 7),
      infinite: addon.selftestPostTouch(view, 10, -Infinity, 7),
    };
  }, { addon: testing, env });
  assert.deepEqual(results, {
    threeArguments: false, shortBuffer: false, notABuffer: false, nullAddress: false,
    unknownAddress: false, removedView: false, liveView: true, unreadableNumbers: true,
    notANumber: false, infinite: false,
  });
});

test('the testing exports take options that throw when read as if they were absent', (t) => {
  const env = childEnv(tempDir(t, 'touch-iface-'));
  const results = runInChild(async (addon) => {
    const throwing = new Proxy({}, { has() { throw new Error('has trap'); }, get() { throw new Error('get trap'); } });
    const revocable = Proxy.revocable({}, {});
    revocable.revoke();
    const getterThrows = { get key() { throw new Error('getter'); } };
    const listed = new Proxy({ key: true }, {});
    const outcome = (make) => {
      try {
        const made = make();
        return typeof made?.number === 'number' || Buffer.isBuffer(made) ? 'made' : String(made);
      } catch (error) {
        return `threw ${error.message}`;
      }
    };
    const { content } = addon.testing.makeWindow(400, 300);
    return {
      throwingTraps: outcome(() => addon.testing.makeWindow(400, 300, throwing)),
      revokedProxy: outcome(() => addon.testing.makeWindow(400, 300, revocable.proxy)),
      throwingGetter: outcome(() => addon.testing.makeWindow(400, 300, getterThrows)),
      plainProxy: outcome(() => addon.testing.makeWindow(400, 300, listed)),
      viewOptions: outcome(() => addon.testing.addView(content, 'scroll', 0, 0, 10, 10, throwing)),
    };
  }, { addon: testing, env });
  assert.deepEqual(results, { throwingTraps: 'made', revokedProxy: 'made', throwingGetter: 'made',
    plainProxy: 'made', viewOptions: 'made' });
});
