'use strict';
// The sample host end to end, headless: its summary says what each component did; helpers
// that die at each step are started again, or the run ends cleanly; and after the host ends
// (at the end of the script, on a signal, when a helper dies for good, or killed itself)
// nothing it started is still running, no namespace of its peer is left and its temporary
// folder is gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const host = path.join(__dirname, '..', 'host.js');
const build = process.env.BUILD_DIR;
assert.ok(build, 'BUILD_DIR must name the build folder');
const privileged = process.getuid() === 0;

// Every process that carries this run's marker in its environment, by pid and name.
function marked(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)) {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
        found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}`);
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A build folder whose helpers are the real ones behind flaky_helper.js where `flaky` says
// so: { feedback: {when, how, once}, tunnel: {...} }. Open to every user, for a run as nobody.
function flakyBuild(t, flaky) {
  if (!flaky) return build;
  const dir = tempDir(t, 'host-build-');
  fs.chmodSync(dir, 0o777);
  fs.symlinkSync(path.resolve(build, 'touch'), path.join(dir, 'touch'));
  for (const [part, file] of [['feedback', 'feedback/PondrelFeedbackHelper'], ['tunnel', 'tunnel/tunnel']]) {
    fs.mkdirSync(path.join(dir, part));
    const real = path.resolve(build, file);
    const how = flaky[part];
    if (!how) {
      fs.symlinkSync(real, path.join(dir, file));
      continue;
    }
    const quote = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;
    fs.writeFileSync(path.join(dir, file), `#!/bin/sh\nFLAKY_REAL=${quote(real)} FLAKY_WHEN=${quote(how.when)} ` +
      `FLAKY_HOW=${quote(how.how)} ${how.once ? `FLAKY_ONCE=${quote(path.join(dir, `${part}.once`))} ` : ''}` +
      `exec ${quote(process.execPath)} ${quote(path.join(__dirname, 'flaky_helper.js'))} "$@"\n`, { mode: 0o755 });
  }
  return dir;
}

// Runs the host; `act(child, marker)` runs once when its output first matches `when`. With
// `asNobody` the host runs as the unprivileged user nobody.
function runHost(t, { flaky, args = [], when, act, asNobody = false } = {}) {
  const dir = tempDir(t, 'host-test-');
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  if (asNobody) for (const folder of [dir, tmp]) fs.chmodSync(folder, 0o777);
  const marker = `VELLORO_HOST_TEST_RUN=${crypto.randomUUID()}`;
  const summaryFile = path.join(dir, 'summary.json');
  const env = { ...process.env, [marker.split('=')[0]]: marker.split('=')[1], NO_COLOR: '1', TMPDIR: tmp };
  delete env.DISPLAY;
  const command = [process.execPath, host, '--headless', '--build', flakyBuild(t, asNobody ? flaky ?? {} : flaky),
    '--summary-json', summaryFile, ...args];
  if (asNobody) command.unshift('runuser', '-u', 'nobody', '--');
  const child = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  let acted = false;
  child.stdout.on('data', (chunk) => {
    output += chunk;
    if (act && !acted && when.test(output)) {
      acted = true;
      act(child, marker);
    }
  });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`host did not end:\n${output}`)), 150000).unref());
  return Promise.race([ended, timeout]).then((status) => ({
    ...status,
    output,
    marker,
    tmp,
    acted,
    summary: fs.existsSync(summaryFile) ? JSON.parse(fs.readFileSync(summaryFile, 'utf8')) : null,
  }));
}

// The peer's namespaces this run printed, still listed by `ip netns`, and its WireGuard
// control socket.
function namespacesLeft(output) {
  const ids = [...output.matchAll(/namespace wgp([0-9a-f]+)/g)].map((match) => match[1]);
  if (ids.length === 0) return [];
  const listed = execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  return [...ids.flatMap((id) => [`wgt${id}`, `wgp${id}`]).filter((name) => new RegExp(`^${name}\\b`, 'm').test(listed)),
    ...ids.map((id) => `/var/run/wireguard/wg${id}.sock`).filter((file) => fs.existsSync(file))];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// After the host: no process with its marker, no namespace, nothing in its TMPDIR. A guard or
// a killed group may take a moment to finish after the host itself.
async function assertNothingLeft(run, { summary = true } = {}) {
  const left = () => [...marked(run.marker), ...namespacesLeft(run.output), ...fs.readdirSync(run.tmp)];
  for (let i = 0; i < 100 && left().length > 0; i++) await sleep(100);
  assert.deepEqual(marked(run.marker), [], `processes left running after the host ended:\n${run.output}`);
  assert.deepEqual(namespacesLeft(run.output), [], `namespaces or sockets left after the host ended:\n${run.output}`);
  assert.deepEqual(fs.readdirSync(run.tmp), [], `temporary files left after the host ended:\n${run.output}`);
  assert.doesNotMatch(run.output, /Unhandled|at .*\.js:\d+|MaxListenersExceededWarning|unhandled/, run.output);
  if (!summary) return;
  assert.ok(run.summary, `no summary written:\n${run.output}`);
  assert.deepEqual(run.summary.leftovers, [], 'the host saw something of its own left behind');
}

function assertAllDone(run, { peer = privileged } = {}) {
  assert.equal(run.code, 0, run.output);
  assert.equal(run.summary.ok, true, run.output);
  assert.match(run.summary.feedback.reportCodes[0] ?? '', /^FB-/, 'the service gave the report a code');
  assert.ok(run.summary.touch.logLines > 0, 'the touch log has lines');
  assert.ok(run.summary.touch.scrolledTo > 0, 'the drag scrolled the view');
  if (peer) {
    assert.equal(run.summary.tunnel.mode, 'peer', run.output);
    assert.equal(run.summary.tunnel.fetched.status, 200, 'the page came through the tunnel');
  } else {
    assert.equal(run.summary.tunnel.mode, 'hello-only');
  }
}

test('a headless run drives all three components and reports what each did', async (t) => {
  const run = await runHost(t);
  assertAllDone(run);
  assert.equal(run.summary.feedback.screenshots.length, 2, 'the composer was saved before and after sending');
  for (const file of run.summary.feedback.screenshots) assert.ok(fs.statSync(file).size > 0, file);
  assert.match(run.output, /received report FB-/);
  assert.deepEqual([run.summary.feedback.restarts, run.summary.tunnel.restarts], [0, 0]);
  await assertNothingLeft(run);
});

test('without root the tunnel shows hello and status only', { skip: !privileged && 'runs as nobody from root' },
  async (t) => {
    const run = await runHost(t, { asNobody: true });
    assertAllDone(run, { peer: false });
    assert.match(run.output, /no local WireGuard peer: network namespaces need root/);
    await assertNothingLeft(run);
  });

test('with --show-restarts each helper is killed once and the run carries on', async (t) => {
  const run = await runHost(t, { args: ['--show-restarts'] });
  assertAllDone(run);
  assert.equal(run.summary.feedback.reportCodes.length, 2, 'a report before and after the restart');
  assert.deepEqual(run.summary.feedback.contacts, ['sam@example.org', 'sam@example.org'],
    'the new helper remembers the contact address, typed once');
  assert.equal(run.summary.feedback.restarts, 1);
  if (privileged) {
    assert.equal(run.summary.tunnel.restarts, 1);
    assert.match(run.output, /tunnel "sample" is up again: SOCKS5 on 127\.0\.0\.1:\d+/);
    assert.equal([...run.output.matchAll(/through the tunnel on port \d+: HTTP 200/g)].length, 2, 'a page before and after the restart');
  }
  await assertNothingLeft(run);
});

// Helpers that die or hang once at one step: the host starts them again and the run does all.
const snapshot = '"want":"snapshot"';
const recovered = [
  ['the feedback helper exits after asking for a snapshot', { feedback: { when: snapshot, how: 'exit', once: true } }],
  ['the feedback helper closes its input after asking for a snapshot',
    { feedback: { when: snapshot, how: 'close-stdin', once: true } }],
  ['the feedback helper is killed after asking for a snapshot', { feedback: { when: snapshot, how: 'sigkill', once: true } }],
  ['the feedback helper dies before "ready"', { feedback: { when: '"config"', how: 'exit', once: true } }],
  ['the tunnel helper crashes on its first status', { tunnel: { when: '"op":"status"', how: 'exit', once: true } }],
  ['the tunnel helper hangs on a status', { tunnel: { when: '"op":"status"', how: 'sigstop', once: true } }],
  ['the tunnel helper dies on "hello"', { tunnel: { when: '"op":"hello"', how: 'sigkill', once: true } }],
];
for (const [name, flaky] of recovered) {
  test(`${name}: it is started again and the run carries on`, async (t) => {
    const run = await runHost(t, { flaky, args: ['--reply-timeout-ms', '1500'] });
    assertAllDone(run);
    const part = flaky.feedback ? 'feedback' : 'tunnel';
    assert.equal(run.summary[part].restarts, 1, run.output);
    assert.match(run.output, new RegExp(`${part} +\\| flaky: failing with ${flaky[part].how}`), 'its stderr is shown');
    await assertNothingLeft(run);
  });
}

// Helpers that keep dying: the run gives up after a bounded number of starts and ends cleanly.
const givenUp = [
  ['the feedback helper dies at every snapshot request', { feedback: { when: snapshot, how: 'sigkill' } }, 'feedback'],
  ['the tunnel helper dies at every status', { tunnel: { when: '"op":"status"', how: 'exit' } }, 'tunnel'],
  ['the tunnel helper dies at every "up"', { tunnel: { when: '"op":"up"', how: 'exit' } }, 'tunnel'],
];
for (const [name, flaky, part] of givenUp) {
  test(`${name}: the run gives up and ends cleanly`, async (t) => {
    const run = await runHost(t, { flaky, args: ['--reply-timeout-ms', '1500'] });
    assert.notEqual(run.code, 0, run.output);
    assert.equal(run.summary.ok, false);
    assert.equal(run.summary[part].ok, false, run.output);
    assert.ok(run.summary.stoppedBy, 'the summary says what stopped the run');
    await assertNothingLeft(run);
  });
}

// Signals to the host in the middle of the run.
const signals = [
  ['Ctrl+C', 'SIGINT', /helper asks for a snapshot/],
  ['a closed terminal', 'SIGHUP', /helper asks for a snapshot/],
  ['Ctrl+C while the peer is set up', 'SIGINT', /local feedback service listening/],
];
for (const [name, signal, when] of signals) {
  test(`${name} (${signal}) stops everything cleanly`, async (t) => {
    const run = await runHost(t, { when, act: (child) => child.kill(signal) });
    assert.ok(run.acted, `the run never reached the point to interrupt:\n${run.output}`);
    assert.notEqual(run.code, 0, 'an interrupted run does not claim success');
    assert.equal(run.summary.ok, false);
    assert.equal(run.summary.stoppedBy, `interrupted by ${signal}`);
    await assertNothingLeft(run);
  });
}

test('the summary after Ctrl+C says what was done before it', { skip: !privileged && 'needs the local peer' }, async (t) => {
  const both = /received report FB-[\s\S]*through the tunnel on port|through the tunnel on port[\s\S]*received report FB-/;
  const run = await runHost(t, { when: both, act: (child) => child.kill('SIGINT') });
  assert.ok(run.acted, run.output);
  assert.equal(run.summary.stoppedBy, 'interrupted by SIGINT');
  assert.equal(run.summary.feedback.reportCodes.length, 1, run.output);
  assert.equal(run.summary.tunnel.fetched?.status, 200, run.output);
  assert.match(run.output, /tunnel: page fetched through the tunnel/);
  assert.match(run.output, /feedback: report received with code FB-/);
  await assertNothingLeft(run);
});

// The host itself killed: its guard takes the peer down and removes the temporary folder;
// every child goes at the end of its input or with the pipe it was tied to.
const kills = [
  ['while the peer is set up', /local feedback service listening/],
  ['with the tunnel up and the composer open', /tunnel "sample" is up|hello and status only|the composer shows/],
];
for (const [name, when] of kills) {
  test(`a SIGKILL of the host ${name} leaves nothing behind`, async (t) => {
    const run = await runHost(t, { when, act: (child) => child.kill('SIGKILL') });
    assert.ok(run.acted, `the run never reached the point to kill:\n${run.output}`);
    assert.equal(run.signal, 'SIGKILL');
    await assertNothingLeft(run, { summary: false });
  });
}

test('--help prints the usage; a missing build says to run make build', () => {
  const help = execFileSync(process.execPath, [host, '--help'], { encoding: 'utf8' });
  assert.match(help, /^usage: node tools\/host\/host\.js/);
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'host-nobuild-'));
  try {
    for (const args of [['--build', empty], ['--no-such-option']]) {
      let failure;
      try {
        execFileSync(process.execPath, [host, ...args], { encoding: 'utf8', stdio: 'pipe' });
      } catch (error) {
        failure = error;
      }
      assert.equal(failure?.status, 2, args.join(' '));
      assert.doesNotMatch(failure.stderr, /at .*\.js:\d+/, 'no stack trace');
      const expected = args[0] === '--build' ? /^no build of the three components in .*: run `make build` first\n$/
        : /^Unknown option '--no-such-option'.*\nusage: /;
      assert.match(failure.stderr, expected);
    }
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});
