'use strict';
// `tunnel` driven as the browser drives it. Where this run may create network namespaces, a
// local WireGuard peer (tunnel/tests/peer_env.sh, run by the host's guard) gets a tunnel, a
// page is fetched by name through the tunnel's SOCKS5 port, and status is printed whenever it
// changes. Elsewhere one line says why, and hello and status are shown. A helper that dies or
// stops answering is ended, started again after a pause that grows with each failure, and
// given its tunnels again with the same "up" requests.
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { event } = require('./console');
const { onLines, parseJson } = require('./lines');
const { delay, describeEnd } = require('./processes');

const kStatusEveryMs = 300;
const kUpWaitMs = 8000;
// Pauses before each start after a death; one more death in a row gives up.
const kRestartPausesMs = [250, 500, 1000, 2000];
const kMaxRestarts = 5;

async function runTunnel({ root, build, work, processes, signal, guard, namespaces, replyTimeoutMs, showRestarts,
  progress }) {
  const binary = path.join(build, 'tunnel/tunnel');
  const why = whyNoNamespaces();
  if (why) {
    event('tunnel', `no local WireGuard peer: ${why}; showing hello and status only`);
    Object.assign(progress, { mode: 'hello-only', reason: why });
    const helper = new TunnelHelper({ processes, signal, command: binary, args: [], replyTimeoutMs });
    try {
      await helper.start();
      const status = await helper.ask({ op: 'status' });
      event('tunnel', `status: ${JSON.stringify(status.tunnels)}`);
    } finally {
      progress.restarts = helper.restarts;
      await helper.stop();
    }
    return;
  }

  progress.mode = 'peer';
  const peerDir = path.join(work, 'peer');
  fs.mkdirSync(peerDir);
  await guard.peerUp(path.join(root, 'tunnel/tests/peer_env.sh'), peerDir);
  signal.throwIfAborted();
  const peer = readEnv(path.join(peerDir, 'env'));
  namespaces.push(peer.TUNNEL_NS, peer.PEER_NS);
  event('tunnel', `local peer: wireguard-go in namespace ${peer.PEER_NS} at ${peer.PEER_ENDPOINT}, ` +
    `HTTP and DNS on ${peer.PEER_TUNNEL_IP}`);

  const helper = new TunnelHelper({ processes, signal, command: 'ip', args: ['netns', 'exec', peer.TUNNEL_NS, binary],
    replyTimeoutMs });
  let watcher = null;
  try {
    await helper.start();
    event('tunnel', `up "sample" to ${peer.PEER_ENDPOINT} as ${peer.TUNNEL_ADDRESS}, waiting for the handshake`);
    await helper.up({ op: 'up', name: 'sample', privateKey: peer.TUNNEL_PRIVATE_KEY,
      peerPublicKey: peer.PEER_PUBLIC_KEY, endpoint: peer.PEER_ENDPOINT, address: peer.TUNNEL_ADDRESS,
      dns: peer.TUNNEL_DNS, waitMs: kUpWaitMs });
    watcher = watchStatus(helper, signal);
    progress.fetched = await fetchThroughTunnel(helper, peer, signal);
    if (showRestarts) {
      event('tunnel', 'killing the tunnel helper on purpose (SIGKILL), as a crash would');
      await helper.crash();
      await fetchThroughTunnel(helper, peer, signal);
    }
    await delay(2 * kStatusEveryMs, signal);
    await watcher.stop();
    const down = await helper.ask({ op: 'down', name: 'sample' });
    event('tunnel', `down "sample": ${down.ok ? 'closed' : down.error}`);
  } finally {
    progress.restarts = helper.restarts;
    await watcher?.stop();
    await helper.stop();
  }
}

// One tunnel helper at a time, started again when it dies. Requests wait for a live helper
// that has its tunnels up; a request the helper does not answer in time ends it.
class TunnelHelper {
  constructor({ processes, signal, command, args, replyTimeoutMs }) {
    Object.assign(this, { processes, signal, command, args, replyTimeoutMs });
    this.child = null;
    this.tunnels = new Map(); // name -> the "up" request that made it
    this.ports = new Map();
    this.restarts = 0;
    this.stopping = false;
    this.live = null; // resolves once the current helper has its tunnels up
  }

  start() {
    this.live = this.launchUntilUp(0);
    this.live.catch(() => {});
    return this.live;
  }

  // Starts the helper, and again after a pause each time it dies on the way up.
  async launchUntilUp(attempt) {
    for (;; attempt++) {
      if (attempt > 0) {
        if (attempt > kRestartPausesMs.length || this.restarts >= kMaxRestarts) {
          throw new Error(`the tunnel helper died ${this.restarts + 1} times; not starting it again`);
        }
        await delay(kRestartPausesMs[attempt - 1], this.signal);
        if (this.stopping) throw new Error('the run is ending');
        this.restarts++;
        event('tunnel', `starting the helper again (restart ${this.restarts})`);
      }
      try {
        return await this.launch();
      } catch (error) {
        if (error instanceof FatalError || this.stopping || this.signal.aborted) throw error;
        if (!this.child.exitStatus) this.kill();
        await this.child.exited;
      }
    }
  }

  // A fresh helper: hello, then the "up" requests of the tunnels the last one had.
  async launch() {
    const child = this.processes.start('tunnel', this.command, this.args, {
      onExit: (code, signal) => this.died(child, code, signal),
    });
    this.child = child;
    child.nextId = 1;
    child.waiting = new Map();
    onLines(child.stdout, 1 << 20, (line) => {
      const reply = parseJson(line);
      const waiter = reply && child.waiting.get(reply.id);
      if (!waiter) return event('tunnel', `unexpected line: ${line.slice(0, 200)}`, { failed: true });
      child.waiting.delete(reply.id);
      waiter.resolve(reply);
    }, () => event('tunnel', 'the helper wrote an over-long line; dropped', { failed: true }));
    const hello = await this.send(child, { op: 'hello' });
    event('tunnel', `hello: version ${hello.version}, pid ${hello.pid}`);
    for (const request of this.tunnels.values()) await this.bringUp(child, request);
    child.up = true;
  }

  async bringUp(child, request) {
    const reply = await this.send(child, request, request.waitMs);
    if (!reply.ok) throw new FatalError(`up "${request.name}" failed: ${reply.error}`);
    const port = reply.status.port;
    const before = this.ports.get(request.name);
    this.ports.set(request.name, port);
    const moved = before === undefined ? '' : before === port ? ' (the same port as before)' : ` (was ${before})`;
    event('tunnel', `tunnel "${request.name}" is up${before === undefined ? '' : ' again'}: SOCKS5 on 127.0.0.1:${port}${moved}`);
  }

  // Brings a tunnel up and keeps its request, so a helper started again gets it too.
  async up(request) {
    const child = await this.ready();
    this.tunnels.set(request.name, request);
    try {
      await this.bringUp(child, request);
    } catch (error) {
      if (!(error instanceof HelperDied)) {
        this.tunnels.delete(request.name);
        throw error;
      }
      await this.ready();
    }
  }

  // Ends the live helper the way a crash does (only for the demo).
  async crash() {
    const child = await this.ready();
    this.processes.kill(child);
    await child.exited;
  }

  port(name) {
    return this.ports.get(name);
  }

  // Resolves with a live helper; rejects once restarting has been given up.
  async ready() {
    for (;;) {
      const live = this.live;
      await live;
      if (live === this.live) return this.child;
    }
  }

  // A request to the live helper. When the helper dies meanwhile, the request fails.
  async ask(request) {
    return this.send(await this.ready(), request);
  }

  // One request; its reply, or a rejection when the helper dies, does not answer in time or
  // the run stops. Nothing of it stays registered once it settled.
  send(child, request, extraMs = 0) {
    if (child.exitStatus) return Promise.reject(new HelperDied(child.exitStatus));
    if (this.signal.aborted) return Promise.reject(this.signal.reason);
    const id = child.nextId++;
    const limit = this.replyTimeoutMs + extraMs;
    return new Promise((resolve, reject) => {
      const settle = (action) => (value) => {
        clearTimeout(timer);
        this.signal.removeEventListener('abort', aborted);
        child.waiting.delete(id);
        action(value);
      };
      const aborted = settle(() => reject(this.signal.reason));
      const timer = setTimeout(settle(() => {
        event('tunnel', `no reply to "${request.op}" within ${limit / 1000} s: ending the helper`, { failed: true });
        this.kill(child);
        reject(new HelperDied(`did not answer "${request.op}"`));
      }), limit);
      this.signal.addEventListener('abort', aborted, { once: true });
      child.waiting.set(id, { resolve: settle(resolve), reject: settle(reject) });
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  }

  kill(child = this.child) {
    child.endedByHost = true;
    this.processes.kill(child);
  }

  died(child, code, signal) {
    child.exitStatus = child.endedByHost ? 'was ended' : `ended (${signal ? `signal ${signal}` : `status ${code}`})`;
    for (const waiter of child.waiting.values()) waiter.reject(new HelperDied(child.exitStatus));
    child.waiting.clear();
    // A helper that dies on its way up is started again by `launchUntilUp`.
    if (this.stopping || this.processes.stopping || this.signal.aborted || child !== this.child || !child.up) return;
    event('tunnel', `the helper ${child.exitStatus}: starting it again`, { failed: true });
    this.live = this.launchUntilUp(1);
    this.live.catch(() => {});
  }

  async stop() {
    this.stopping = true;
    if (!this.child) return;
    const ended = await this.processes.stop(this.child, 5000);
    await this.live.catch(() => {});
    event('tunnel', `helper ${describeEnd(ended)}`, { failed: !ended.clean });
  }
}

class HelperDied extends Error {
  constructor(how) {
    super(`the tunnel helper ${how}`);
  }
}

class FatalError extends Error {}

// Fetches the page once; when the helper died on the way, once more on the helper that
// replaced it.
async function fetchThroughTunnel(helper, peer, signal) {
  for (let attempt = 1; ; attempt++) {
    const child = await helper.ready();
    const port = helper.port('sample');
    const page = await fetchPage(peer, port, signal);
    if (!page.error) {
      event('tunnel', `GET http://peer.test:${peer.HTTP_PORT}/index.txt through the tunnel on port ${port}: ` +
        `HTTP ${page.status}, ${page.bytes} bytes: "${page.firstLine}"`);
      return page;
    }
    if (attempt >= 2 || helper.child === child && !child.exitStatus) {
      throw new Error(`fetch through the tunnel failed: ${page.error}`);
    }
    event('tunnel', `the fetch failed with the helper that died (${page.error}); fetching again`, { failed: true });
  }
}

// Prints the tunnels' status whenever anything but the clock changed, until stopped or the
// helper is given up.
function watchStatus(helper, signal) {
  let last = '';
  let running = true;
  const loop = (async () => {
    while (running && !signal.aborted) {
      try {
        const reply = await helper.ask({ op: 'status' });
        const shown = JSON.stringify(reply.tunnels);
        if (shown !== last) event('tunnel', `status: ${shown}`);
        last = shown;
      } catch (error) {
        if (!(error instanceof HelperDied)) return;
      }
      await delay(kStatusEveryMs, signal).catch(() => {});
    }
  })();
  return { stop: async () => { running = false; await loop; } };
}

function fetchPage(peer, port, signal) {
  const script = path.join(__dirname, 'socks_fetch.js');
  return new Promise((resolve) => {
    const child = execFile('ip', ['netns', 'exec', peer.TUNNEL_NS, process.execPath, script, String(port),
      'peer.test', String(peer.HTTP_PORT), '/index.txt'], { timeout: 20000, signal }, (error, stdout) => {
      resolve(parseJson(stdout.trim()) ?? { error: error?.message ?? 'no answer' });
    });
    child.stdin?.end();
  });
}

function whyNoNamespaces() {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  for (const tool of ['wireguard-go', 'wg', 'dnsmasq']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  const probe = `vhost${process.pid}`;
  try {
    execFileSync('ip', ['netns', 'add', probe], { stdio: 'ignore' });
    execFileSync('ip', ['netns', 'del', probe], { stdio: 'ignore' });
  } catch {
    return 'this machine does not let the run create network namespaces';
  }
  return null;
}

function remainingNamespaces(names) {
  if (names.length === 0) return [];
  const listed = execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  return names.filter((name) => new RegExp(`^${name}\\b`, 'm').test(listed));
}

function readEnv(file) {
  const values = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (match) values[match[1]] = match[2].replace(/^['"]|['"]$/g, '');
  }
  return values;
}

module.exports = { runTunnel, remainingNamespaces };
