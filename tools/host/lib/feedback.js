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
const { delay } = require('./processes');
const { renderPage } = require('./page');

const kMaxHelperLine = 1 << 20;
const kStartTimeoutMs = 15000;
const kDesktopTimeoutMs = 10 * 60 * 1000;
const kIngestKey = 'sample-host-ingest-key';

async function runFeedback({ root, build, work, processes, signal, headless, screenshots }) {
  const service = await startService({ root, work, processes, signal });
  const onDesktop = !headless && Boolean(process.env.DISPLAY);
  const display = onDesktop ? process.env.DISPLAY : await startXvfb(processes, signal);
  const bus = onDesktop ? process.env.DBUS_SESSION_BUS_ADDRESS : await startBus(processes, signal);
  const record = path.join(work, 'driver-record.jsonl');
  const script = path.join(work, 'driver.json');
  fs.writeFileSync(script, JSON.stringify({ record, composers: [onDesktop ? desktopSteps() : xvfbSteps(work)] }));

  const helper = startHelper({ build, work, processes, service, display, bus, script, onDesktop });
  const ready = waitForReady(helper, signal);
  send(helper, { config: { appKey: 'velloro-sample-host', ingestKey: kIngestKey, productName: 'Velloro',
    version: '1.0', build: '1', ownerPID: process.pid } }, 'config (app velloro-sample-host)');
  await ready;
  send(helper, { cmd: 'compose' }, 'compose');

  const reports = watchReports(path.join(service.dir, 'reports'), signal);
  const saved = [];
  if (onDesktop) {
    event('feedback', 'the composer is open on your desktop: write a report and press Send, then close the window');
    await waitForRecord(record, (entry) => entry.closed, kDesktopTimeoutMs, signal);
  } else {
    await waitForRecord(record, (entry) => entry.name === 'feedback.message.editor', kStartTimeoutMs, signal);
    saved.push(await saveScreen(display, screenshots, 'host-composer.png'));
    fs.writeFileSync(path.join(work, 'go-send'), '');
    const code = await waitForRecord(record, (entry) => entry.name === 'feedback.code', kStartTimeoutMs, signal);
    event('feedback', `the composer shows the reference code ${code.text}`);
    await reports.waitForCount(1, kStartTimeoutMs);
    saved.push(await saveScreen(display, screenshots, 'host-sent.png'));
    fs.writeFileSync(path.join(work, 'go-finish'), '');
  }
  reports.stop();
  for (const file of saved) event('feedback', `screen saved to ${file}`);
  await processes.stop(helper);
  event('feedback', 'helper ended at the end of its input');
  return { reports: reports.received, screenshots: saved, onDesktop };
}

function xvfbSteps(work) {
  return [
    { waitFor: 'feedback.send' },
    { type: 'feedback.message.editor', text: 'The sample page jumps when I scroll with a finger.' },
    { type: 'feedback.contact.field', text: 'sam@example.org' },
    { record: 'feedback.message.editor' },
    { waitForFile: path.join(work, 'go-send') },
    { click: 'feedback.send' },
    { waitFor: 'feedback.code' },
    { record: 'feedback.code' },
    { waitForFile: path.join(work, 'go-finish') },
  ];
}

function desktopSteps() {
  return [{ recordWhenClosed: 'composer' }];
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

function startHelper({ build, work, processes, service, display, bus, script, onDesktop }) {
  const env = { ...process.env };
  if (!onDesktop) {
    for (const key of Object.keys(env)) if (key.startsWith('DBUS_')) delete env[key];
    env.XDG_RUNTIME_DIR = work;
    env.DBUS_SESSION_BUS_ADDRESS = bus;
  }
  Object.assign(env, {
    DISPLAY: display,
    QT_QPA_PLATFORM: 'xcb',
    XDG_CONFIG_HOME: path.join(work, 'config'),
    XDG_DATA_HOME: path.join(work, 'data'),
    LOOMSTEAD_FEEDBACK_URL: service.url,
    LOOMSTEAD_ACCOUNT_URL: service.url,
    LOOMSTEAD_CA_FILE: service.ca,
    FEEDBACK_TEST_DRIVER: script,
  });
  const helper = processes.start('feedback', path.join(build, 'feedback/PondrelFeedbackHelper'), [],
    { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const page = renderPage().toString('base64');
  helper.lineHandlers = [];
  onLines(helper.stdout, kMaxHelperLine, (line) => {
    const message = parseJson(line);
    if (!message) return event('feedback', `unreadable line from the helper (${line.length} bytes)`, { failed: true });
    if (typeof message.log === 'string') return event('feedback', `log: ${message.log}`);
    if (message.want === 'snapshot' && Number.isInteger(message.id)) {
      event('feedback', `helper asks for a snapshot (#${message.id}): answering with the sample page`);
      return write(helper, { id: message.id, snapshot: page });
    }
    event('feedback', `helper says ${line}`);
    for (const handle of helper.lineHandlers) handle(message);
  }, () => event('feedback', 'the helper wrote an over-long line; dropped', { failed: true }));
  return helper;
}

function waitForReady(helper, signal) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the helper did not answer "ready" in time')), kStartTimeoutMs);
    signal.addEventListener('abort', () => { clearTimeout(timer); reject(signal.reason); }, { once: true });
    helper.lineHandlers.push((message) => {
      if (message.event === 'ready') {
        clearTimeout(timer);
        resolve();
      }
    });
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
      received.push({ code: stored.code, intent: document.intent, pictures });
      event('service', `received report ${stored.code}: ${document.intent}, ${pictures} picture(s), ` +
        `"${String(document.message ?? '').slice(0, 60)}"`);
    }
    for (const waiter of [...waiters]) if (received.length >= waiter.count) waiter.resolve();
  };
  const timer = setInterval(scan, 200);
  return {
    received,
    waitForCount(count, timeoutMs) {
      return Promise.race([
        new Promise((resolve) => waiters.push({ count, resolve })),
        delay(timeoutMs, signal).then(() => { throw new Error('the service received no report'); }),
      ]);
    },
    stop() {
      scan();
      clearInterval(timer);
    },
  };
}

async function waitForRecord(file, matches, timeoutMs, signal) {
  return waitFor(() => (readIfPresent(file) ?? '').split('\n').map(parseJson).find((entry) => {
    if (entry?.timeout) throw new Error(`the composer never showed ${entry.timeout}`);
    return entry && matches(entry);
  }), timeoutMs, signal, 'the composer');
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
