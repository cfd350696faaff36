'use strict';
// The touch add-on, loaded into the host's own process as the browser loads it: install with
// the app's name, a log line through it, the keychain state, then a finger pressed, dragged
// and lifted over a scroll view of a window of the add-on's testing layer.
const fs = require('node:fs');
const { event } = require('./console');
const { delay } = require('./processes');

const kPress = 0;
const kRelease = 1;
const kDrag = 7;

async function runTouch({ addonPath, appName, signal }) {
  const touch = require(addonPath);
  const fingerChanges = [];
  touch.install(appName, (inUse) => {
    fingerChanges.push(inUse);
    event('touch', `finger ${inUse ? 'in use' : 'lifted: mouse input again'}`);
  });
  event('touch', `installed for "${appName}": ${touch.installed()}`);
  event('touch', `login keychain: ${touch.keychainState()}`);
  touch.log('host.start sample host drives the add-on');

  const { content } = touch.testing.makeWindow(800, 600, { key: true });
  const list = touch.testing.addView(content, 'scroll', 40, 40, 400, 480,
    { documentWidth: 400, documentHeight: 3000, flipped: true, identifier: 'host.list' });
  event('touch', 'finger down on a scroll view, dragged up 240 points, lifted');
  touch.selftestPostTouch(list, 200, 400, kPress);
  for (let y = 380; y >= 160; y -= 20) {
    touch.selftestPostTouch(list, 200, y, kDrag);
    await delay(16, signal);
  }
  touch.selftestPostTouch(list, 200, 160, kRelease);
  await delay(300, signal);
  const [, originY] = touch.testing.scrollOrigin(list);
  event('touch', `scroll view now shows the document from y = ${Math.round(originY)}`);
  touch.log('host.end');

  const file = touch.testing.flushLog();
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  for (const line of lines) event('touch', `log: ${line}`);
  return { logLines: lines.length, scrolledTo: originY, fingerChanges: fingerChanges.length };
}

module.exports = { runTouch };
