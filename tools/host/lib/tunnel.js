'use strict';
// `tunnel` driven as the browser drives it. Where this run may create network namespaces, a
// local WireGuard peer (tunnel/tests/peer_env.sh) gets a tunnel, a page is fetched by name
// through the tunnel's SOCKS5 port, and status is printed whenever it changes. Elsewhere one
// line says why, and hello and status are shown.
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { event } = require('./console');
const { onLines, parseJson } = require('./lines');
const { delay } = require('./processes');

const kReplyTimeoutMs = 15000;
const kStatusEveryMs = 300;

async function runTunnel({ root, build, work, processes, signal, cleanups, namespaces }) {
  const binary = path.join(build, 'tunnel/tunnel');
  const why = whyNoNamespaces();
  if (why) {
    event('tunnel', `no local WireGuard peer: ${why}; showing hello and status only`);
    const tunnel = new TunnelClient(processes.start('tunnel', binary, []), signal);
    await hello(tunnel);
    const status = await tunnel.ask({ op: 'status' });
    event('tunnel', `status: ${JSON.stringify(status.tunnels)}`);
    await processes.stop(tunnel.child);
    return { mode: 'hello-only', reason: why };
  }

  const peerDir = path.join(work, 'peer');
  fs.mkdirSync(peerDir);
  const peerEnv = path.join(root, 'tunnel/tests/peer_env.sh');
  cleanups.push(() => runScript(peerEnv, ['down', peerDir]).catch(() => {}));
  await runScript(peerEnv, ['up', peerDir]);
  const peer = readEnv(path.join(peerDir, 'env'));
  namespaces.push(peer.TUNNEL_NS, peer.PEER_NS);
  event('tunnel', `local peer: wireguard-go in namespace ${peer.PEER_NS} at ${peer.PEER_ENDPOINT}, ` +
    `HTTP and DNS on ${peer.PEER_TUNNEL_IP}`);

  const tunnel = new TunnelClient(processes.start('tunnel', 'ip', ['netns', 'exec', peer.TUNNEL_NS, binary]), signal);
  await hello(tunnel);
  event('tunnel', `up "sample" to ${peer.PEER_ENDPOINT} as ${peer.TUNNEL_ADDRESS}, waiting for the handshake`);
  const up = await tunnel.ask({ op: 'up', name: 'sample', privateKey: peer.TUNNEL_PRIVATE_KEY,
    peerPublicKey: peer.PEER_PUBLIC_KEY, endpoint: peer.PEER_ENDPOINT, address: peer.TUNNEL_ADDRESS,
    dns: peer.TUNNEL_DNS, waitMs: 8000 });
  if (!up.ok) throw new Error(`up failed: ${up.error}`);
  const port = up.status.port;
  event('tunnel', `tunnel "sample" is up: SOCKS5 on 127.0.0.1:${port}`);

  const watcher = watchStatus(tunnel, signal);
  const page = await fetchPage(peer, port, signal);
  if (page.error) throw new Error(`fetch through the tunnel failed: ${page.error}`);
  event('tunnel', `GET http://peer.test:${peer.HTTP_PORT}/index.txt through the tunnel: HTTP ${page.status}, ` +
    `${page.bytes} bytes: "${page.firstLine}"`);
  await delay(2 * kStatusEveryMs, signal);
  await watcher.stop();
  const down = await tunnel.ask({ op: 'down', name: 'sample' });
  event('tunnel', `down "sample": ${down.ok ? 'closed' : down.error}`);
  await processes.stop(tunnel.child, 5000);
  event('tunnel', 'helper ended at the end of its input');
  return { mode: 'peer', fetched: page };
}

class TunnelClient {
  constructor(child, signal) {
    this.child = child;
    this.signal = signal;
    this.nextId = 1;
    this.waiting = new Map();
    onLines(child.stdout, 1 << 20, (line) => {
      const reply = parseJson(line);
      const waiter = reply && this.waiting.get(reply.id);
      if (!waiter) return event('tunnel', `unexpected line: ${line.slice(0, 200)}`, { failed: true });
      this.waiting.delete(reply.id);
      waiter(reply);
    }, () => event('tunnel', 'the helper wrote an over-long line; dropped', { failed: true }));
  }

  ask(request) {
    const id = this.nextId++;
    this.child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    return Promise.race([
      new Promise((resolve) => this.waiting.set(id, resolve)),
      delay(kReplyTimeoutMs, this.signal).then(() => { throw new Error(`no reply to "${request.op}"`); }),
    ]);
  }
}

async function hello(tunnel) {
  const reply = await tunnel.ask({ op: 'hello' });
  event('tunnel', `hello: version ${reply.version}, pid ${reply.pid}`);
}

// Prints the tunnels' status whenever anything but the clock changed.
function watchStatus(tunnel, signal) {
  let last = '';
  let running = true;
  const loop = (async () => {
    while (running && !signal.aborted) {
      const reply = await tunnel.ask({ op: 'status' });
      const shown = JSON.stringify(reply.tunnels);
      if (shown !== last) event('tunnel', `status: ${shown}`);
      last = shown;
      await delay(kStatusEveryMs, signal).catch(() => {});
    }
  })();
  return { stop: async () => { running = false; await loop.catch(() => {}); } };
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

function runScript(script, args) {
  return new Promise((resolve, reject) => {
    execFile('bash', [script, ...args], { timeout: 60000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${path.basename(script)} ${args[0]} failed: ${stderr.trim().split('\n').pop()}`));
      else resolve();
    });
  });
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
