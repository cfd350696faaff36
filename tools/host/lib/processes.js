'use strict';
// The host's child processes. Each runs in a process group of its own, so stopping it also
// stops whatever it started; one that ends before it was asked to is reported once, and the
// run is ended, unless its owner handles its end (`onExit`: helpers that are started again).
// Counterparts that do not read standard input (the feedback service, Xvfb) are tied to the
// host through a pipe, so they also go when the host itself dies. What a child writes to
// standard error is shown, dimmed, under its name.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { event } = require('./console');
const { onLines } = require('./lines');

// Runs "$@" and ends it when standard input (the host's end of the pipe) closes.
const tie = 'exec 9<&0; "$@" </dev/null & child=$!; ' +
  '( read -r _ <&9; kill "$child" 2>/dev/null ) & watcher=$!; ' +
  'wait "$child"; status=$?; kill "$watcher" 2>/dev/null; exit "$status"';

const kMaxStderrLine = 4096;

class Processes {
  constructor(onUnexpectedExit) {
    this.onUnexpectedExit = onUnexpectedExit;
    this.running = new Set();
    this.groups = [];
    this.stopping = false;
  }

  start(name, command, args, { env = process.env, stdio = ['pipe', 'pipe', 'pipe'], tied = false, onExit } = {}) {
    const [file, argv] = tied ? ['bash', ['-c', tie, 'tie', command, ...args]] : [command, args];
    const child = spawn(file, argv, { env, stdio: tied ? ['pipe', ...stdio.slice(1)] : stdio, detached: true });
    // A pipe to a child that died fails with EPIPE; the child's exit is what gets reported.
    for (const stream of child.stdio) stream?.on('error', () => {});
    if (child.stderr) {
      onLines(child.stderr, kMaxStderrLine, (line) => event(name, line, { dim: true }),
        () => event(name, '(an over-long line on standard error, not shown)', { dim: true }));
    }
    child.label = name;
    child.expected = false;
    child.exited = new Promise((resolve) => {
      const ended = (code, signal) => {
        if (!this.running.delete(child)) return;
        if (onExit) onExit(code, signal);
        else if (!child.expected && !this.stopping) this.onUnexpectedExit(name, code, signal);
        resolve({ code, signal });
      };
      child.on('exit', ended);
      child.on('error', (error) => ended(null, error.code));
    });
    this.running.add(child);
    if (child.pid) this.groups.push({ name, pid: child.pid });
    return child;
  }

  // Closes the child's input first (both helpers end at the end of their input), then
  // signals its group, and kills it when it has not gone after `grace` milliseconds. Whatever
  // the child left behind in its group goes with it. The result says how it ended, and with
  // which signal the host had to end it (`forced`).
  async stop(child, grace = 3000) {
    let forced = null;
    if (this.running.has(child)) {
      child.expected = true;
      child.stdin?.end();
      if (!(await exitsWithin(child, grace))) {
        forced = 'SIGTERM';
        signalGroup(child.pid, 'SIGTERM');
        if (!(await exitsWithin(child, grace))) {
          forced = 'SIGKILL';
          signalGroup(child.pid, 'SIGKILL');
        }
      }
    }
    const { code, signal } = await child.exited;
    await emptyGroup(child.pid, grace);
    return { code, signal, forced, clean: code === 0 && !signal && !forced };
  }

  // Ends the child's group at once, as a crash would.
  kill(child) {
    signalGroup(child.pid, 'SIGKILL');
  }

  async stopAll() {
    this.stopping = true;
    await Promise.all([...this.running].map((child) => this.stop(child)));
  }

  // Names of the children whose process group still has a living member (a zombie waiting
  // for its parent to reap it is not one).
  survivors() {
    return this.groups.filter(({ pid }) => groupAlive(pid)).map(({ name, pid }) => `${name} (group ${pid})`);
  }
}

// "ended at the end of its input", "ended by signal SIGKILL", ... for what `stop` returned.
function describeEnd({ code, signal, forced }) {
  if (forced) return `did not end at the end of its input: ended with ${forced}`;
  if (signal) return `ended by signal ${signal}`;
  return code === 0 ? 'ended at the end of its input' : `ended with status ${code}`;
}

function exitsWithin(child, ms) {
  return Promise.race([child.exited.then(() => true), delay(ms).then(() => false)]);
}

// A stopped member would hold a SIGTERM until it is continued.
function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
    if (signal === 'SIGTERM') process.kill(-pid, 'SIGCONT');
  } catch {
    // Already gone.
  }
}

function groupAlive(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(pgrp) === pid && state !== 'Z') return true;
    } catch {
      // Gone meanwhile.
    }
  }
  return false;
}

async function emptyGroup(pid, grace) {
  for (const [signal, wait] of [['SIGTERM', grace], ['SIGKILL', grace]]) {
    if (!groupAlive(pid)) return;
    await delay(100);
    if (!groupAlive(pid)) return;
    signalGroup(pid, signal);
    for (let waited = 0; waited < wait && groupAlive(pid); waited += 50) await delay(50);
  }
}

function delay(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const aborted = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', aborted);
      resolve();
    }, ms);
    signal?.addEventListener('abort', aborted, { once: true });
  });
}

module.exports = { Processes, delay, describeEnd };
