'use strict';
// "log": what JavaScript writes reaches the touch log filtered and cut.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { tempDir, childEnv, runInChild, logMessages } = require('./helpers');

function logFrom(t, texts) {
  const state = tempDir(t, 'touch-log-');
  runInChild(new Function('addon', `return (async () => {
    addon.install('Logger');
    for (const text of ${JSON.stringify(texts)}) addon.log(text);
  })();`), { env: childEnv(state) });
  return logMessages(path.join(state, 'Logger', 'touch.log')).slice(1);
}

test('log keeps letters, digits and " _-.=:" only', (t) => {
  const rows = [
    ['tab, slash and emoji dropped', 'a\tb/c\u{1F600}d', 'abcd'],
    ['allowed punctuation kept', 'js.ready step=2 a_b-c:d', 'js.ready step=2 a_b-c:d'],
    ['letters of other scripts kept', 'Grüße Ωμέγα 東京 ٣', 'Grüße Ωμέγα 東京 ٣'],
    ['marks and numbers of every kind kept', 'हिन्दी Cafe\u0301 ½ ²', 'हिन्दी Cafe\u0301 ½ ²'],
    ['newline cannot start a second line', 'one\ntwo', 'onetwo'],
  ];
  const logged = logFrom(t, rows.map((row) => row[1]));
  assert.deepEqual(logged, rows.map((row) => row[2]), rows.map((row) => row[0]).join('; '));
});

test('log cuts text to 160 characters after reading at most 191 bytes', (t) => {
  const logged = logFrom(t, ['a'.repeat(300), '\u00e9'.repeat(170)]);
  assert.deepEqual(logged, ['a'.repeat(160), '\u00e9'.repeat(95)],
    'two-byte letters: 191 bytes hold 95 of them, and none may be split');
});

test('log without a string writes nothing', (t) => {
  const state = tempDir(t, 'touch-log-');
  runInChild(async (addon) => {
    addon.install('Logger');
    addon.log();
    addon.log(7);
    addon.log({ toString: () => 'object' });
    addon.log('last');
  }, { env: childEnv(state) });
  assert.deepEqual(logMessages(path.join(state, 'Logger', 'touch.log')).slice(1), ['last']);
});
