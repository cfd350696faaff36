'use strict';
// Runs add-on code in a fresh node process: touch handling installs once per process, so each
// case that depends on install order gets a process of its own.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const product = process.env.VELLORO_TOUCH_ADDON;
const testing = process.env.VELLORO_TOUCH_TESTING_ADDON;
if (!product || !testing) {
  throw new Error('VELLORO_TOUCH_ADDON and VELLORO_TOUCH_TESTING_ADDON must name the built add-ons');
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Environment of a child that may write the touch log only below `stateHome` and sees no
// session bus unless `extra` gives one.
function childEnv(stateHome, extra = {}) {
  const env = { ...process.env, XDG_STATE_HOME: stateHome, XDG_RUNTIME_DIR: stateHome, ...extra };
  if (!('DBUS_SESSION_BUS_ADDRESS' in extra)) {
    delete env.DBUS_SESSION_BUS_ADDRESS;
  }
  return env;
}

// Runs `body(addon, kit)` (an async function, passed as source) with the chosen add-on in a
// child node process and returns what it returns. With `preload` false the main thread has
// not loaded the add-on when `body` starts (it gets null).
function runInChild(body, { addon = product, env, preload = true, timeoutMs = 60000 }) {
  const script = `
    const kit = require(${JSON.stringify(path.join(__dirname, 'child_kit.js'))});
    const addon = ${preload ? `require(${JSON.stringify(addon)})` : 'null'};
    (${body.toString()})(addon, kit).then(
      (result) => { process.stdout.write(JSON.stringify(result === undefined ? null : result)); },
      (error) => { console.error(error); process.exitCode = 1; });`;
  const child = spawnSync(process.execPath, ['-e', script],
    { env, encoding: 'utf8', timeout: timeoutMs });
  if (child.status !== 0) {
    throw new Error(`child failed (${child.status ?? child.signal}): ${child.stderr}`);
  }
  return JSON.parse(child.stdout);
}

// Lines of a touch log file without their time stamps.
function logMessages(file) {
  if (!fs.existsSync(file)) {
    return [];
  }
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const match = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*)$/.exec(line);
    if (!match) {
      throw new Error(`malformed log line: ${JSON.stringify(line)}`);
    }
    return match[1];
  });
}

module.exports = { product, testing, tempDir, childEnv, runInChild, logMessages };
