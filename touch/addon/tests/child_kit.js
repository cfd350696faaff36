'use strict';
// Helpers for code that runs inside a child node process with the add-on loaded.
const fs = require('node:fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits (letting the event loop run) until `check` returns a value other than undefined.
async function until(check, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = check();
    if (value !== undefined) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what}`);
    }
    await sleep(20);
  }
}

// Messages of the touch log after every queued line is written.
function messages(addon) {
  const file = addon.testing.flushLog();
  if (!file || !fs.existsSync(file)) {
    return [];
  }
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.slice(21));
}

// Waits for a log message starting with `prefix` and returns it.
function logged(addon, prefix) {
  return until(() => messages(addon).find((m) => m.startsWith(prefix)), `log line "${prefix}"`);
}

module.exports = { sleep, until, messages, logged };
