'use strict';
// The sample host end to end, headless: its summary says what each component did, and after
// it ends (at the end of the script, on Ctrl+C, or when a helper dies) nothing it started is
// still running and its temporary folder is gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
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
        found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}`);
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

function runHost(t, { onLine = () => {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'host-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const marker = `VELLORO_HOST_TEST_RUN=${crypto.randomUUID()}`;
  const summaryFile = path.join(dir, 'summary.json');
  const env = { ...process.env, [marker.split('=')[0]]: marker.split('=')[1], NO_COLOR: '1' };
  delete env.DISPLAY;
  const child = spawn(process.execPath, [host, '--headless', '--build', build, '--summary-json', summaryFile],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
    onLine(output, child, marker);
  });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`host did not end:\n${output}`)), 150000).unref());
  return Promise.race([ended, timeout]).then((status) => ({
    ...status,
    output,
    marker,
    summary: fs.existsSync(summaryFile) ? JSON.parse(fs.readFileSync(summaryFile, 'utf8')) : null,
  }));
}

async function assertNothingLeft(run) {
  // A killed group may take a moment to be reaped by its new parent.
  for (let i = 0; i < 20 && marked(run.marker).length > 0; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(marked(run.marker), [], `processes left running after the host ended:\n${run.output}`);
  assert.ok(run.summary, `no summary written:\n${run.output}`);
  assert.deepEqual(run.summary.leftovers, [], 'the host saw something of its own left behind');
  assert.equal(fs.existsSync(run.summary.work), false, 'the temporary folder is still there');
}

test('a headless run drives all three components and reports what each did', async (t) => {
  const run = await runHost(t);
  assert.equal(run.code, 0, run.output);
  const { summary } = run;
  assert.equal(summary.ok, true, run.output);
  assert.match(summary.feedback.reportCodes[0] ?? '', /^FB-/, 'the service gave the report a code');
  assert.ok(summary.touch.logLines > 0, 'the touch log has lines');
  assert.ok(summary.touch.scrolledTo > 0, 'the drag scrolled the view');
  assert.equal(summary.feedback.screenshots.length, 2, 'the composer was saved before and after sending');
  for (const file of summary.feedback.screenshots) assert.ok(fs.statSync(file).size > 0, file);
  if (privileged) {
    assert.equal(summary.tunnel.mode, 'peer', run.output);
    assert.equal(summary.tunnel.fetched.status, 200, 'the page came through the tunnel');
  } else {
    assert.equal(summary.tunnel.mode, 'hello-only');
  }
  assert.match(run.output, /received report FB-/);
  await assertNothingLeft(run);
});

// Cases that end a run early: when the marker line shows, `act` interrupts it.
const interruptions = [
  {
    name: 'Ctrl+C in the middle of the run',
    when: /helper asks for a snapshot/,
    act: (child) => child.kill('SIGINT'),
  },
  {
    name: 'the feedback helper crashing',
    when: /helper asks for a snapshot/,
    act: (_, marker) => {
      for (const entry of marked(marker)) {
        const [pid, name] = entry.split(' ');
        if (name.startsWith('PondrelFeedback')) process.kill(Number(pid), 'SIGSEGV');
      }
    },
  },
];

for (const { name, when, act } of interruptions) {
  test(`${name} stops everything cleanly`, async (t) => {
    let acted = false;
    const run = await runHost(t, {
      onLine: (output, child, marker) => {
        if (!acted && when.test(output)) {
          acted = true;
          act(child, marker);
        }
      },
    });
    assert.ok(acted, `the run never reached the point to interrupt:\n${run.output}`);
    assert.notEqual(run.code, 0, 'an interrupted run does not claim success');
    assert.equal(run.summary.ok, false);
    assert.ok(run.summary.stoppedBy, 'the summary says what stopped the run');
    await assertNothingLeft(run);
  });
}
