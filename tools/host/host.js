#!/usr/bin/env node
'use strict';
// A sample host: drives the three companion components at once, as the browser does. The
// touch add-on runs inside this process; PondrelFeedbackHelper and `tunnel` are child
// processes on pipes. Every event prints as one line; a summary closes the run. Ctrl+C, a
// helper that ends on its own, or the end of the script stop every child, namespace and
// temporary folder before the host exits; a guard process undoes the peer's namespaces and
// the temporary folder even when the host itself is killed.
//
//   node tools/host/host.js --help
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { event, heading, verdict } = require('./lib/console');
const { Processes } = require('./lib/processes');
const { runTouch } = require('./lib/touch');
const { runFeedback } = require('./lib/feedback');
const { runTunnel, remainingNamespaces } = require('./lib/tunnel');
const { startGuard } = require('./lib/guard');

const root = path.resolve(__dirname, '../..');

const usage = `usage: node tools/host/host.js [--build DIR] [--headless] [--show-restarts]
                           [--reply-timeout-ms MS] [--summary-json FILE]
  --build DIR           the build folder (default: $BUILD_DIR, else build)
  --headless            the composer on a private Xvfb even on a desktop
  --show-restarts       kill each helper once on purpose; the run starts it again
  --reply-timeout-ms MS how long the tunnel helper has for a reply (default 15000)
  --summary-json FILE   also write the summary as JSON`;

// The settings, or a message for the person when the command line cannot be used.
function options(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        build: { type: 'string', default: process.env.BUILD_DIR ?? 'build' },
        headless: { type: 'boolean', default: false },
        'show-restarts': { type: 'boolean', default: false },
        'reply-timeout-ms': { type: 'string', default: '15000' },
        'summary-json': { type: 'string' },
        help: { type: 'boolean', short: 'h', default: false },
      },
    }));
  } catch (error) {
    return { message: `${error.message}\n${usage}`, status: 2 };
  }
  if (values.help) return { message: usage, status: 0 };
  const replyTimeoutMs = Number(values['reply-timeout-ms']);
  if (!Number.isInteger(replyTimeoutMs) || replyTimeoutMs < 100) {
    return { message: `--reply-timeout-ms takes a whole number of milliseconds, at least 100\n${usage}`, status: 2 };
  }
  const build = path.resolve(root, values.build);
  const missing = ['touch/VelloroTouchTesting.node', 'feedback/PondrelFeedbackHelper', 'tunnel/tunnel']
    .filter((file) => !fs.existsSync(path.join(build, file)));
  if (missing.length > 0) {
    return { message: `no build of the three components in ${build} (${missing.join(', ')} missing): run \`make build\` first`,
      status: 2 };
  }
  return { settings: { ...values, build, replyTimeoutMs, showRestarts: values['show-restarts'] } };
}

async function main() {
  const { settings, message, status } = options(process.argv.slice(2));
  if (!settings) {
    (status === 0 ? process.stdout : process.stderr).write(`${message}\n`);
    return status;
  }
  // A sanitizer runtime preloaded for the add-on (test builds) is for this process only.
  delete process.env.LD_PRELOAD;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velloro-host-'));
  const guard = startGuard(work);
  const stop = new AbortController();
  const processes = new Processes((name, code, signal) => {
    const how = signal ? `signal ${signal}` : `status ${code}`;
    event(name, `ended on its own (${how}): stopping the run`, { failed: true });
    stop.abort(new Error(`${name} ended on its own (${how})`));
  });
  const namespaces = [];
  const interrupted = (name) => () => {
    event('host', `${name}: stopping everything`, { failed: true });
    stop.abort(new Error(`interrupted by ${name}`));
  };
  // A closed terminal (SIGHUP) ends the run as Ctrl+C does.
  for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(name, interrupted(name));
  process.env.XDG_STATE_HOME = path.join(work, 'state');

  heading('Velloro sample host: touch add-on, feedback helper and tunnel helper, driven together');
  // What each part got done so far; the summary reads it also when the part failed later.
  const progress = { touch: {}, feedback: {}, tunnel: {} };
  const shared = { root, build: settings.build, work, processes, signal: stop.signal, guard, namespaces,
    headless: settings.headless, screenshots: path.join(settings.build, 'screenshots/host'),
    replyTimeoutMs: settings.replyTimeoutMs, showRestarts: settings.showRestarts };
  const parts = {
    touch: () => runTouch({ addonPath: path.join(settings.build, 'touch/VelloroTouchTesting.node'),
      appName: 'Velloro Sample Host', signal: stop.signal, progress: progress.touch }),
    feedback: () => runFeedback({ ...shared, progress: progress.feedback }),
    tunnel: () => runTunnel({ ...shared, progress: progress.tunnel }),
  };
  const outcomes = {};
  await Promise.all(Object.entries(parts).map(async ([name, run]) => {
    try {
      outcomes[name] = { ok: true, ...(await run()) };
    } catch (error) {
      outcomes[name] = { ok: false, error: error.message };
      if (!stop.signal.aborted) event(name, `failed: ${error.message}`, { failed: true });
      stop.abort(error);
    }
  }));

  await processes.stopAll();
  await guard.release();
  fs.rmSync(work, { recursive: true, force: true });
  const leftovers = [...processes.survivors(), ...remainingNamespaces(namespaces).map((name) => `namespace ${name}`),
    ...(fs.existsSync(work) ? [work] : [])];
  const summary = summarise(outcomes, progress, stop.signal.aborted ? stop.signal.reason?.message : null, work, leftovers);
  if (settings['summary-json']) fs.writeFileSync(settings['summary-json'], `${JSON.stringify(summary, null, 2)}\n`);
  return summary.ok ? 0 : 1;
}

function summarise(outcomes, progress, stoppedBy, work, leftovers) {
  const outcome = (name) => ({ ok: Boolean(outcomes[name]?.ok), error: outcomes[name]?.error });
  const { touch, feedback, tunnel } = progress;
  const codes = (feedback.reports ?? []).map((report) => report.code);
  const summary = {
    stoppedBy,
    work,
    leftovers,
    touch: { ...outcome('touch'), logLines: touch.logLines ?? 0, scrolledTo: touch.scrolledTo ?? null },
    feedback: { ...outcome('feedback'), reportCodes: codes, contacts: (feedback.reports ?? []).map((report) => report.contact),
      shownCodes: feedback.shownCodes ?? [],
      screenshots: feedback.screenshots ?? [], restarts: feedback.restarts ?? 0 },
    tunnel: { ...outcome('tunnel'), mode: tunnel.mode ?? null, reason: tunnel.reason ?? null,
      fetched: tunnel.fetched ?? null, restarts: tunnel.restarts ?? 0 },
  };
  summary.ok = Boolean(summary.touch.ok && summary.feedback.ok && summary.tunnel.ok && codes.length > 0 &&
    leftovers.length === 0);
  heading('Summary');
  const failure = (part) => (part.error ? ` (then: ${part.error})` : '');
  verdict(summary.touch.ok, `touch: ${summary.touch.logLines} touch log lines, the scroll view moved to y = ` +
    `${Math.round(summary.touch.scrolledTo ?? 0)}${failure(summary.touch)}`);
  const restarted = (part) => (part.restarts ? `; the helper was started again ${part.restarts} time(s)` : '');
  const feedbackText = codes.length ? `report received with code ${codes.join(', ')}`
    : summary.feedback.shownCodes.length ? `the composer showed ${summary.feedback.shownCodes.join(', ')}, ` +
      'but the service has no report' : 'no report received';
  verdict(summary.feedback.ok && codes.length > 0, `feedback: ${feedbackText}${restarted(summary.feedback)}` +
    `${failure(summary.feedback)}`);
  const { fetched } = summary.tunnel;
  const tunnelText = fetched ? `page fetched through the tunnel (HTTP ${fetched.status}, ${fetched.bytes} bytes)`
    : tunnel.mode === 'hello-only' ? `hello and status only: ${tunnel.reason}`
      : tunnel.mode === 'peer' ? 'the local peer was set up; no page was fetched' : 'nothing done';
  verdict(summary.tunnel.ok, `tunnel: ${tunnelText}${restarted(summary.tunnel)}${failure(summary.tunnel)}`);
  if (stoppedBy) verdict(false, `run stopped: ${stoppedBy}`);
  verdict(leftovers.length === 0, leftovers.length === 0 ? 'every child process, namespace and temporary folder is gone'
    : `left behind: ${leftovers.join(', ')}`);
  return summary;
}

main().then((status) => process.exit(status), (error) => {
  console.error(error);
  process.exit(1);
});
