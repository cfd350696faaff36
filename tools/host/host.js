#!/usr/bin/env node
'use strict';
// A sample host: drives the three companion components at once, as the browser does. The
// touch add-on runs inside this process; PondrelFeedbackHelper and `tunnel` are child
// processes on pipes. Every event prints as one line; a summary closes the run. Ctrl+C, a
// helper that ends on its own, or the end of the script stop every child, namespace and
// temporary folder before the host exits.
//
//   node tools/host/host.js [--build DIR] [--headless] [--summary-json FILE]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { event, heading, verdict } = require('./lib/console');
const { Processes } = require('./lib/processes');
const { runTouch } = require('./lib/touch');
const { runFeedback } = require('./lib/feedback');
const { runTunnel, remainingNamespaces } = require('./lib/tunnel');

const root = path.resolve(__dirname, '../..');

function options() {
  const { values } = parseArgs({
    options: {
      build: { type: 'string', default: process.env.BUILD_DIR ?? 'build' },
      headless: { type: 'boolean', default: false },
      'summary-json': { type: 'string' },
    },
  });
  return { ...values, build: path.resolve(root, values.build) };
}

async function main() {
  const settings = options();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velloro-host-'));
  const stop = new AbortController();
  const processes = new Processes((name, code, signal) => {
    const how = signal ? `signal ${signal}` : `status ${code}`;
    event(name, `ended on its own (${how}): stopping the run`, { failed: true });
    stop.abort(new Error(`${name} ended on its own (${how})`));
  });
  const cleanups = [];
  const namespaces = [];
  const interrupted = (name) => () => {
    event('host', `${name}: stopping everything`, { failed: true });
    stop.abort(new Error(`interrupted by ${name}`));
  };
  process.on('SIGINT', interrupted('SIGINT'));
  process.on('SIGTERM', interrupted('SIGTERM'));
  process.env.XDG_STATE_HOME = path.join(work, 'state');
  // A sanitizer runtime preloaded for the add-on (test builds) is for this process only.
  delete process.env.LD_PRELOAD;

  heading('Velloro sample host: touch add-on, feedback helper and tunnel helper, driven together');
  const shared = { root, build: settings.build, work, processes, signal: stop.signal, cleanups, namespaces,
    headless: settings.headless, screenshots: path.join(settings.build, 'screenshots/host') };
  const parts = {
    touch: runTouch({ addonPath: path.join(settings.build, 'touch/VelloroTouchTesting.node'),
      appName: 'Velloro Sample Host', signal: stop.signal }),
    feedback: runFeedback(shared),
    tunnel: runTunnel(shared),
  };
  const outcomes = {};
  await Promise.all(Object.entries(parts).map(async ([name, run]) => {
    try {
      outcomes[name] = { ok: true, ...(await run) };
    } catch (error) {
      outcomes[name] = { ok: false, error: error.message };
      if (!stop.signal.aborted) event(name, `failed: ${error.message}`, { failed: true });
      stop.abort(error);
    }
  }));

  await processes.stopAll();
  for (const cleanup of cleanups.reverse()) await cleanup();
  fs.rmSync(work, { recursive: true, force: true });
  const leftovers = [...processes.survivors(), ...remainingNamespaces(namespaces).map((name) => `namespace ${name}`),
    ...(fs.existsSync(work) ? [work] : [])];
  const summary = summarise(outcomes, stop.signal.aborted ? stop.signal.reason?.message : null, work, leftovers);
  if (settings['summary-json']) fs.writeFileSync(settings['summary-json'], `${JSON.stringify(summary, null, 2)}\n`);
  return summary.ok ? 0 : 1;
}

function summarise(outcomes, stoppedBy, work, leftovers) {
  const { touch = {}, feedback = {}, tunnel = {} } = outcomes;
  const codes = (feedback.reports ?? []).map((report) => report.code);
  const summary = {
    ok: Boolean(touch.ok && feedback.ok && tunnel.ok && codes.length > 0 && leftovers.length === 0),
    stoppedBy,
    work,
    leftovers,
    touch: { ok: Boolean(touch.ok), logLines: touch.logLines ?? 0, scrolledTo: touch.scrolledTo ?? null, error: touch.error },
    feedback: { ok: Boolean(feedback.ok), reportCodes: codes, screenshots: feedback.screenshots ?? [], error: feedback.error },
    tunnel: { ok: Boolean(tunnel.ok), mode: tunnel.mode ?? null, reason: tunnel.reason ?? null,
      fetched: tunnel.fetched ?? null, error: tunnel.error },
  };
  heading('Summary');
  verdict(summary.touch.ok, `touch: ${summary.touch.logLines} touch log lines, the scroll view moved to y = ` +
    `${Math.round(summary.touch.scrolledTo ?? 0)}${touch.error ? ` (${touch.error})` : ''}`);
  verdict(summary.feedback.ok && codes.length > 0, `feedback: ${codes.length ? `report received with code ${codes.join(', ')}` : 'no report received'}` +
    `${feedback.error ? ` (${feedback.error})` : ''}`);
  const tunnelText = tunnel.mode === 'peer' ? `page fetched through the tunnel (HTTP ${tunnel.fetched.status}, ${tunnel.fetched.bytes} bytes)`
    : tunnel.mode === 'hello-only' ? `hello and status only: ${tunnel.reason}` : 'did not run';
  verdict(summary.tunnel.ok, `tunnel: ${tunnelText}${tunnel.error ? ` (${tunnel.error})` : ''}`);
  if (stoppedBy) verdict(false, `run stopped: ${stoppedBy}`);
  verdict(leftovers.length === 0, leftovers.length === 0 ? 'every child process, namespace and temporary folder is gone'
    : `left behind: ${leftovers.join(', ')}`);
  return summary;
}

main().then((status) => process.exit(status), (error) => {
  console.error(error);
  process.exit(1);
});
