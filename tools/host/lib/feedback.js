'use strict';
// PondrelFeedbackHelper driven as the browser drives it: configure, wait for "ready", ask for
// the composer, answer each snapshot request with a picture of the sample page. On a desktop
// the composer is a real window for the person at the keyboard; without one (or with
// --headless) it runs on a private Xvfb, where the development build's test driver types a
// report and presses Send, and the screen is saved before and after.
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { event } = require('./console');
const { onLines, parseJson } = require('./lines');
const { delay, describeEnd } = require('./processes');
const { renderPage } = require('./page');

const kMaxHelperLine = 1 << 20;
const kStartTimeoutMs = 15000;
const kDesktopTimeoutMs = 10 * 60 * 1000;
const kIngestKey = 'sample-host-ingest-key';
const kContact = 'sam@example.org';
// Composes in a row that may meet a helper that died before the report was sent.
const kComposeAttempts = 3;

async function runFeedback({ root, build, work, processes, signal, headless, screenshots, showRestarts, progress }) {
  const service = await startService({ root, work, processes, signal });
  const onDesktop = !headless && Boolean(process.env.DISPLAY);
  const display = onDesktop ? process.env.DISPLAY : await startXvfb(processes, signal);
  const bus = onDesktop ? process.env.DBUS_SESSION_BUS_ADDRESS : await startBus(processes, signal);
  const helper = new FeedbackHelper({ build, work, processes, signal, service, display, bus, onDesktop });
  const reports = watchReports(path.join(service.dir, 'reports'), signal);
  const saved = [];
  Object.assign(progress, { reports: reports.received, screenshots: saved, shownCodes: [] });
  try {
    if (onDesktop) {
      const session = await helper.compose(() => [{ recordWhenClosed: 'composer' }]);
      event('feedback', 'the composer is open on your desktop: write a report and press Send, then close the window');
      await waitForRecord(session, (entry) => entry.closed, kDesktopTimeoutMs, signal);
    } else {
      await composeAndSend({ helper, reports, display, screenshots, saved, signal, progress, count: 1 });
      if (showRestarts) {
        event('feedback', 'killing the feedback helper on purpose (SIGKILL), as a crash would');
        await helper.crash();
        await composeAndSend({ helper, reports, display, screenshots, saved, signal, progress, count: 2 });
      }
    }
  } finally {
    reports.stop();
    progress.restarts = helper.restarts;
    await helper.stop();
  }
}

// One report through the composer on Xvfb: the test driver types it and presses Send. When
// the helper dies on the way, the host composes again, as a person would, on a new helper.
async function composeAndSend({ helper, reports, display, screenshots, saved, signal, progress, count }) {
  const suffix = count > 1 ? `-${count}` : '';
  for (let attempt = 1; ; attempt++) {
    try {
      // The helper keeps the contact address once a report went out with it.
      const session = await helper.compose((files) => xvfbSteps(files, reports.received.length === 0));
      await waitForRecord(session, (entry) => entry.name === 'feedback.message.editor', kStartTimeoutMs, signal);
      saved.push(await saveScreen(display, screenshots, `host-composer${suffix}.png`));
      event('feedback', `screen saved to ${saved.at(-1)}`);
      fs.writeFileSync(session.goSend, '');
      const code = await waitForRecord(session, (entry) => entry.name === 'feedback.code', kStartTimeoutMs, signal);
      event('feedback', `the composer shows the reference code ${code.text}`);
      progress.shownCodes.push(code.text);
      await reports.waitForCount(count, kStartTimeoutMs, session);
      saved.push(await saveScreen(display, screenshots, `host-sent${suffix}.png`));
      event('feedback', `screen saved to ${saved.at(-1)}`);
      fs.writeFileSync(session.goFinish, '');
      return;
    } catch (error) {
      if (!(error instanceof HelperDied) || attempt >= kComposeAttempts) throw error;
      event('feedback', `${error.message} before the report was sent: composing again, as a person would`,
        { failed: true });
    }
  }
}

function xvfbSteps({ goSend, goFinish }, typeContact) {
  return [
    { waitFor: 'feedback.send' },
    { type: 'feedback.message.editor', text: 'The sample page jumps when I scroll with a finger.' },
    ...(typeContact ? [{ type: 'feedback.contact.field', text: kContact }] : []),
    { record: 'feedback.message.editor' },
    { waitForFile: goSend },
    { click: 'feedback.send' },
    { waitFor: 'feedback.code' },
    { record: 'feedback.code' },
    { waitForFile: goFinish },
  ];
}

class HelperDied extends Error {}

// PondrelFeedbackHelper, started when a compose finds none running. Each start gets a test
// driver script and record file of its own, so a new helper does not read the last one's.
class FeedbackHelper {
  constructor(settings) {
    Object.assign(this, settings);
    this.child = null;
    this.starts = 0;
    this.restarts = 0;
    this.page = renderPage().toString('base64');
  }

  async compose(steps) {
    if (!this.child || this.child.exitStatus) await this.start(steps);
    else throw new Error('a second compose on the same helper is not scripted');
    const session = this.child.session;
    send(this.child, { cmd: 'compose' }, 'compose');
    return session;
  }

  async start(steps) {
    this.starts++;
    if (this.starts > 1) {
      this.restarts++;
      event('feedback', `starting the helper again for this compose (start ${this.starts})`);
    }
    const files = (name, ext) => path.join(this.work, `${name}-${this.starts}${ext}`);
    const session = { record: files('driver-record', '.jsonl'), goSend: files('go-send', ''),
      goFinish: files('go-finish', '') };
    const script = files('driver', '.json');
    fs.writeFileSync(script, JSON.stringify({ record: session.record, composers: [steps(session)] }));
    const child = this.spawn(script);
    child.session = session;
    session.child = child;
    this.child = child;
    const ready = waitForReady(child, this.signal);
    send(child, { config: { appKey: 'velloro-sample-host', ingestKey: kIngestKey, productName: 'Velloro',
      version: '1.0', build: '1', ownerPID: process.pid } }, 'config (app velloro-sample-host)');
    // The sample page stands in for a browser window that is in front while the run lasts: the
    // helper takes the host's word for it, on X11 and Wayland alike.
    send(child, { cmd: 'active' }, 'active (the sample page is in front)');
    await ready;
  }

  spawn(script) {
    const env = { ...process.env };
    if (!this.onDesktop) {
      for (const key of Object.keys(env)) if (key.startsWith('DBUS_')) delete env[key];
      env.XDG_RUNTIME_DIR = this.work;
      env.DBUS_SESSION_BUS_ADDRESS = this.bus;
    }
    Object.assign(env, {
      DISPLAY: this.display,
      QT_QPA_PLATFORM: 'xcb',
      XDG_CONFIG_HOME: path.join(this.work, 'config'),
      XDG_DATA_HOME: path.join(this.work, 'data'),
      LOOMSTEAD_FEEDBACK_URL: this.service.url,
      LOOMSTEAD_ACCOUNT_URL: this.service.url,
      LOOMSTEAD_CA_FILE: this.service.ca,
      FEEDBACK_TEST_DRIVER: script,
    });
    const child = this.processes.start('feedback', path.join(this.build, 'feedback/PondrelFeedbackHelper'), [],
      { env, onExit: (code, signal) => this.died(child, code, signal) });
    child.lineHandlers = [];
    child.deathHandlers = [];
    onLines(child.stdout, kMaxHelperLine, (line) => {
      const message = parseJson(line);
      if (!message) return event('feedback', `unreadable line from the helper (${line.length} bytes)`, { failed: true });
      if (typeof message.log === 'string') return event('feedback', `log: ${message.log}`);
      if (message.want === 'snapshot' && Number.isInteger(message.id)) {
        event('feedback', `helper asks for a snapshot (#${message.id}): answering with the sample page`);
        return write(child, { id: message.id, snapshot: this.page });
      }
      event('feedback', `helper says ${line}`);
      for (const handle of child.lineHandlers) handle(message);
    }, () => event('feedback', 'the helper wrote an over-long line; dropped', { failed: true }));
    return child;
  }

  died(child, code, signal) {
    child.exitStatus = `the helper ended${child.crashed ? '' : ' on its own'} (${signal ? `signal ${signal}` : `status ${code}`})`;
    if (child.stopping || this.processes.stopping || this.signal.aborted) return;
    event('feedback', `${child.exitStatus}: it starts again at the next compose`, { failed: true });
    for (const handle of child.deathHandlers) handle(new HelperDied(child.exitStatus));
  }

  // Ends the helper the way a crash does (only for the demo).
  async crash() {
    this.child.crashed = true;
    this.processes.kill(this.child);
    await this.child.exited;
  }

  async stop() {
    const child = this.child;
    if (!child) return;
    child.stopping = true;
    if (child.exitStatus && !this.processes.running.has(child)) return;
    send(child, { cmd: 'inactive' }, 'inactive (the sample page goes to the back)');
    const ended = await this.processes.stop(child);
    event('feedback', `helper ${describeEnd(ended)}`, { failed: !ended.clean });
  }
}

function waitForReady(helper, signal) {
  return settleOnce(helper, signal, kStartTimeoutMs, 'the helper did not answer "ready" in time', (resolve) => {
    helper.lineHandlers.push((message) => {
      if (message.event === 'ready') resolve();
    });
  });
}

// A promise that `watch` resolves, that rejects when the helper dies, the run stops or time
// runs out, and that leaves no listener behind once settled.
function settleOnce(helper, signal, timeoutMs, timeoutText, watch) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (action) => (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener('abort', aborted);
      action(value);
    };
    const aborted = () => finish(reject)(signal.reason);
    const timer = setTimeout(() => finish(reject)(new Error(timeoutText)), timeoutMs);
    signal.addEventListener('abort', aborted, { once: true });
    if (helper) helper.deathHandlers.push(finish(reject));
    if (signal.aborted) aborted();
    watch(finish(resolve), finish(reject));
  });
}

function send(helper, message, shown) {
  event('feedback', `host sends ${shown}`);
  write(helper, message);
}

function write(helper, message) {
  if (helper.stdin.writable) helper.stdin.write(`${JSON.stringify(message)}\n`);
}

// Reports the service has stored, printed as they arrive.
function watchReports(dir, signal) {
  const seen = new Set();
  const received = [];
  const waiters = [];
  const scan = () => {
    for (const name of readdirIfPresent(dir)) {
      if (seen.has(name) || !name.endsWith('.json')) continue;
      const stored = parseJson(readIfPresent(path.join(dir, name)) ?? '');
      if (!stored) continue;
      seen.add(name);
      const document = stored.document ?? {};
      const pictures = Array.isArray(document.screenshot_urls) ? document.screenshot_urls.length
        : document.screenshot_url ? 1 : 0;
      received.push({ code: stored.code, intent: document.intent, pictures, contact: document.contact });
      event('service', `received report ${stored.code}: ${document.intent}, ${pictures} picture(s), ` +
        `"${String(document.message ?? '').slice(0, 60)}"`);
    }
    for (const waiter of [...waiters]) if (received.length >= waiter.count) waiter.resolve();
  };
  const timer = setInterval(scan, 200);
  return {
    received,
    waitForCount(count, timeoutMs, session) {
      return settleOnce(session?.child, signal, timeoutMs, 'the service received no report', (resolve) => {
        waiters.push({ count, resolve });
        scan();
      });
    },
    stop() {
      scan();
      clearInterval(timer);
    },
  };
}

async function waitForRecord(session, matches, timeoutMs, signal) {
  return waitFor(() => {
    const found = (readIfPresent(session.record) ?? '').split('\n').map(parseJson).find((entry) => {
      if (entry?.timeout) throw new Error(`the composer never showed ${entry.timeout}`);
      return entry && matches(entry);
    });
    if (!found && session.child.exitStatus) throw new HelperDied(session.child.exitStatus);
    return found;
  }, timeoutMs, signal, 'the composer');
}

async function startService({ root, work, processes, signal }) {
  const dir = path.join(work, 'service');
  const portFile = path.join(work, 'service.port');
  fs.mkdirSync(dir, { recursive: true });
  processes.start('service', path.join(root, 'tools/feedback-service/feedback-service'),
    ['--dir', dir, '--port', '0', '--port-file', portFile], { tied: true, stdio: ['pipe', 'ignore', 'ignore'] });
  const port = (await waitFor(() => readIfPresent(portFile), kStartTimeoutMs, signal, 'the feedback service to listen')).trim();
  const url = `https://127.0.0.1:${port}`;
  event('service', `local feedback service listening on ${url}`);
  return { dir, url, ca: path.join(dir, 'ca.pem') };
}

async function startXvfb(processes, signal) {
  const xvfb = processes.start('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { tied: true, stdio: ['pipe', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  xvfb.stdio[3].on('data', (chunk) => { number += chunk.toString(); });
  await waitFor(() => number.includes('\n'), kStartTimeoutMs, signal, 'Xvfb to start');
  const display = `:${number.trim()}`;
  event('host', `no desktop for this run: the composer opens on a private Xvfb at ${display}`);
  return display;
}

// A session bus of the run's own, so the helper neither meets the desktop's bus nor starts one.
async function startBus(processes, signal) {
  const daemon = processes.start('dbus', 'dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { tied: true, stdio: ['pipe', 'pipe', 'ignore'] });
  let printed = '';
  daemon.stdout.on('data', (chunk) => { printed += chunk.toString(); });
  await waitFor(() => printed.includes('\n'), kStartTimeoutMs, signal, 'the session bus to start');
  return printed.trim();
}

async function waitFor(probe, timeoutMs, signal, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(50, signal);
  }
}

function saveScreen(display, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  return new Promise((resolve, reject) => {
    execFile('import', ['-display', display, '-window', 'root', file], { timeout: 10000 }, (error) => {
      if (error) reject(new Error(`could not save the screen: ${error.message}`));
      else resolve(file);
    });
  });
}

function readIfPresent(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function readdirIfPresent(dir) {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
}

module.exports = { runFeedback, waitFor };
