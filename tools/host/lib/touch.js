'use strict';
// The touch add-on, loaded into the host's own process as the browser loads it: install with
// the app's name, a log line through it, the keychain state, then a finger pressed, dragged
// and lifted over a scroll view of a window of the add-on's testing layer.
const fs = require('node:fs');
const path = require('node:path');
const { event } = require('./console');
const { delay } = require('./processes');

const kPress = 0;
const kRelease = 1;
const kDrag = 7;

const kMaxLogRead = 1 << 20;

async function runTouch({ addonPath, appName, signal, progress }) {
  const touch = require(addonPath);
  const fingerChanges = [];
  touch.install(appName, (inUse) => {
    fingerChanges.push(inUse);
    event('touch', `finger ${inUse ? 'in use' : 'lifted: mouse input again'}`);
  });
  event('touch', `installed for "${appName}": ${touch.installed()}`);
  const keychain = touch.keychainState();
  event('touch', `login keychain: ${keychain}${keychain === 'unknown' ? ` (${whyUnknown()})` : ''}`);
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
  progress.scrolledTo = originY;
  event('touch', `scroll view now shows the document from y = ${Math.round(originY)}`);
  touch.log('host.end');

  // Waits a bounded time for the log's writer: the disk may be stalled.
  const file = touch.testing.flushLog();
  if (!file) throw new Error('the touch log did not take its lines within its time (a stalled disk?)');
  const lines = readLog(file).split('\n').filter(Boolean);
  for (const line of lines) event('touch', `log: ${line}`);
  progress.logLines = lines.length;
  return { fingerChanges: fingerChanges.length };
}

// The log's text, read only from a regular file and only so far (a FIFO would block the host).
function readLog(file) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW);
  try {
    if (!fs.fstatSync(fd).isFile()) throw new Error(`the touch log ${file} is not a regular file`);
    const buffer = Buffer.alloc(kMaxLogRead);
    return buffer.subarray(0, fs.readSync(fd, buffer, 0, kMaxLogRead, 0)).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// What the add-on cannot tell from the one word it gives.
function whyUnknown() {
  const runtimeBus = process.env.XDG_RUNTIME_DIR && path.join(process.env.XDG_RUNTIME_DIR, 'bus');
  if (!process.env.DBUS_SESSION_BUS_ADDRESS && !(runtimeBus && fs.existsSync(runtimeBus))) {
    return 'no session bus in this environment';
  }
  return 'no Secret Service answered on the session bus in time, or it has no login collection';
}

module.exports = { runTouch };
