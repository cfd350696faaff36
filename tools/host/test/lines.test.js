'use strict';
// The line reader on both sides of its limit, with lines cut across chunks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { PassThrough } = require('node:stream');
const { onLines } = require('../lib/lines');

function read(chunks, maxLine = 4) {
  const stream = new PassThrough();
  const seen = [];
  onLines(stream, maxLine, (line) => seen.push(line), () => seen.push('<too long>'));
  return new Promise((resolve) => {
    stream.on('end', () => setImmediate(() => resolve(seen)));
    for (const chunk of chunks) stream.write(chunk);
    stream.end();
    stream.resume();
  });
}

const cases = [
  ['lines in one chunk', ['ab\ncd\n'], ['ab', 'cd']],
  ['a line cut across chunks', ['a', 'b\nc', 'd\n'], ['ab', 'cd']],
  ['a line of exactly the limit', ['abcd\n'], ['abcd']],
  ['a line one byte over the limit, whole in one chunk', ['abcde\nok\n'], ['<too long>', 'ok']],
  ['an over-long line whose tail comes later', ['abcde', 'fgh', 'ij\nok\n'], ['<too long>', 'ok']],
  ['a last line without a line feed', ['ab\ncd'], ['ab', 'cd']],
  ['an over-long last line without a line feed', ['ab\ncdefg'], ['ab', '<too long>']],
  ['an empty line', ['\n'], ['']],
];
for (const [name, chunks, expected] of cases) {
  test(name, async () => assert.deepEqual(await read(chunks), expected));
}
