'use strict';
// One line per event: time, the component it came from, and what happened. Coloured on a
// terminal, plain otherwise (and whenever NO_COLOR is set).

const colours = { host: 37, touch: 35, feedback: 36, tunnel: 33, service: 34, error: 31, ok: 32 };

function useColour(stream) {
  return Boolean(stream.isTTY) && !('NO_COLOR' in process.env);
}

function paint(stream, code, text) {
  return useColour(stream) ? `\x1b[${code}m${text}\x1b[0m` : text;
}

function clock() {
  return new Date().toISOString().slice(11, 23);
}

// `dim`: a line a child wrote to its standard error, shown under the child's name.
function event(source, text, { failed = false, dim = false } = {}) {
  const label = source.padEnd(8);
  const body = failed ? paint(process.stdout, colours.error, text) : dim ? paint(process.stdout, 2, `| ${text}`) : text;
  const code = colours[source] ?? colours.host;
  process.stdout.write(`${paint(process.stdout, 90, clock())} ${paint(process.stdout, code, label)} ${body}\n`);
}

function heading(text) {
  process.stdout.write(`${paint(process.stdout, 1, text)}\n`);
}

function verdict(ok, text) {
  const mark = ok ? paint(process.stdout, colours.ok, 'ok  ') : paint(process.stdout, colours.error, 'FAIL');
  process.stdout.write(`  ${mark} ${text}\n`);
}

module.exports = { event, heading, verdict };
