'use strict';
// The host's child processes. Each runs in a process group of its own, so stopping it also
// stops whatever it started; one that ends before it was asked to is reported once, and the
// run is ended. Counterparts that do not read standard input (the feedback service, Xvfb) are
// tied to the host through a pipe, so they also go when the host itself dies.
const { spawn } = require('node:child_process');

// Runs "$@" and ends it when standard input (the host's end of the pipe) closes.
const tie = 'exec 9<&0; "$@" </dev/null & child=$!; ' +
  '( read -r _ <&9; kill "$child" 2>/dev/null ) & watcher=$!; ' +
  'wait "$child"; status=$?; kill "$watcher" 2>/dev/null; exit "$status"';

class Processes {
  constructor(onUnexpectedExit) {
    this.onUnexpectedExit = onUnexpectedExit;
    this.running = new Set();
    this.groups = [];
    this.stopping = false;
  }

  start(name, command, args, { env = process.env, stdio = ['pipe', 'pipe', 'ignore'], tied = false } = {}) {
    const [file, argv] = tied ? ['bash', ['-c', tie, 'tie', command, ...args]] : [command, args];
    const child = spawn(file, argv, { env, stdio: tied ? ['pipe', ...stdio.slice(1)] : stdio, detached: true });
    child.label = name;
    child.expected = false;
    child.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.running.delete(child);
        if (!child.expected && !this.stopping) this.onUnexpectedExit(name, code, signal);
        resolve({ code, signal });
      });
      child.on('error', (error) => {
        this.running.delete(child);
        if (!this.stopping) this.onUnexpectedExit(name, null, error.code);
        resolve({ code: null, signal: error.code });
      });
    });
    this.running.add(child);
    if (child.pid) this.groups.push({ name, pid: child.pid });
    return child;
  }

  // Closes the child's input first (both helpers end at the end of their input), then
  // signals its group, and kills it when it has not gone after `grace` milliseconds. Whatever
  // the child left behind in its group goes with it.
  async stop(child, grace = 3000) {
    if (this.running.has(child)) {
      child.expected = true;
      child.stdin?.end();
      if (!(await exitsWithin(child, grace))) {
        signalGroup(child, 'SIGTERM');
        if (!(await exitsWithin(child, grace))) signalGroup(child, 'SIGKILL');
      }
    }
    const status = await child.exited;
    await emptyGroup(child.pid, grace);
    return status;
  }

  async stopAll() {
    this.stopping = true;
    await Promise.all([...this.running].map((child) => this.stop(child)));
  }

  // Names of the children whose process group still has a member.
  survivors() {
    return this.groups.filter(({ pid }) => groupAlive(pid)).map(({ name, pid }) => `${name} (group ${pid})`);
  }
}

function exitsWithin(child, ms) {
  return Promise.race([child.exited.then(() => true), delay(ms).then(() => false)]);
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // Already gone.
  }
}

function groupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

async function emptyGroup(pid, grace) {
  for (const [signal, wait] of [['SIGTERM', grace], ['SIGKILL', grace]]) {
    if (!groupAlive(pid)) return;
    await delay(100);
    if (!groupAlive(pid)) return;
    try {
      process.kill(-pid, signal);
    } catch {
      return;
    }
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

module.exports = { Processes, delay };
