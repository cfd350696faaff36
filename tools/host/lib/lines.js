'use strict';
// Splits a child's output into lines, refusing any line longer than `maxLine` bytes so a
// misbehaving helper cannot grow the host without bound.

function onLines(stream, maxLine, handle, onOverflow) {
  let pending = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    let start = 0;
    for (let end = pending.indexOf(10); end !== -1; end = pending.indexOf(10, start)) {
      handle(pending.subarray(start, end).toString('utf8'));
      start = end + 1;
    }
    pending = pending.subarray(start);
    if (pending.length > maxLine) {
      pending = Buffer.alloc(0);
      onOverflow();
    }
  });
}

function parseJson(line) {
  try {
    const value = JSON.parse(line);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

module.exports = { onLines, parseJson };
