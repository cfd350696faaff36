'use strict';
// Stands in for a helper in the host's tests: runs the real helper behind it and passes the
// lines both ways until one matches FLAKY_WHEN, then fails as FLAKY_HOW says:
//   exit         exits with status 3 (a crash that closes every pipe)
//   close-stdin  closes its standard input (the host's next write meets EPIPE), exits soon after
//   sigkill      kills itself
//   sigstop      stops itself (a helper that hangs)
// A line from the helper is passed on before it fails; a line from the host is not. With
// FLAKY_ONCE (a file path) it fails only while that file does not exist, and creates it. It
// says on standard error how it fails.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');

const when = new RegExp(process.env.FLAKY_WHEN);
const once = process.env.FLAKY_ONCE;
const real = spawn(process.env.FLAKY_REAL, process.argv.slice(2), { stdio: ['pipe', 'pipe', 'inherit'] });
real.stdin.on('error', () => {});
real.on('exit', (code, signal) => process.exit(signal ? 1 : code));

function failNow() {
  if (!once) return true;
  if (fs.existsSync(once)) return false;
  fs.writeFileSync(once, '');
  return true;
}

function fail() {
  process.stderr.write(`flaky: failing with ${process.env.FLAKY_HOW}\n`);
  switch (process.env.FLAKY_HOW) {
    case 'exit':
      process.exit(3);
      break;
    case 'close-stdin':
      process.stdin.destroy();
      fs.closeSync(0);
      setTimeout(() => process.exit(3), 300);
      break;
    case 'sigkill':
      process.kill(process.pid, 'SIGKILL');
      break;
    case 'sigstop':
      process.kill(process.pid, 'SIGSTOP');
      break;
    default:
      throw new Error(`unknown FLAKY_HOW ${process.env.FLAKY_HOW}`);
  }
}

readline.createInterface({ input: real.stdout }).on('line', (line) => {
  process.stdout.write(`${line}\n`);
  if (when.test(line) && failNow()) fail();
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (when.test(line) && failNow()) return fail();
  real.stdin.write(`${line}\n`);
}).on('close', () => real.stdin.end());
