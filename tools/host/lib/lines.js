'use strict';
// Splits a child's output into lines, refusing any line longer than `maxLine` bytes so a
// misbehaving helper cannot grow the host without bound. The rest of a refused line, up to
// its line feed, is skipped with it; a last line without a line feed still counts.

function onLines(stream, maxLine, handle, onOverflow) {
  let pending = Buffer.alloc(0);
  let skipping = false;
  stream.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let start = 0;
    for (let end = pending.indexOf(10); end !== -1; end = pending.indexOf(10, start)) {
      if (!skipping && end - start <= maxLine) handle(pending.subarray(start, end).toString('utf8'));
      else if (!skipping) onOverflow();
      skipping = false;
      start = end + 1;
    }
    pending = pending.subarray(start);
    if (pending.length > maxLine) {
      if (!skipping) onOverflow();
      skipping = true;
      pending = Buffer.alloc(0);
    }
  });
  stream.on('end', () => {
    if (pending.length > 0 && !skipping) handle(pending.toString('utf8'));
    pending = Buffer.alloc(0);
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
