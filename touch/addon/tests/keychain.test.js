'use strict';
// "keychainState" reads a real Secret Service on a private session bus:
//
//   test ──spawn──> dbus-daemon (private bus in a temp home, activates nothing)
//     │                 ▲
//     ├──spawn──> gnome-keyring-daemon --components=secrets (keyrings in the temp home)
//     └──spawn──> node + add-on ── keychainState() over DBUS_SESSION_BUS_ADDRESS
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, childEnv, runInChild } = require('./helpers');

const state = (env, timeoutMs) =>
  runInChild(async (addon) => addon.keychainState(), { env, timeoutMs });
const LOGIN = '/org/freedesktop/secrets/collection/login';

function has(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}
const missing = ['dbus-daemon', 'dbus-send', 'gnome-keyring-daemon'].filter((p) => !has(p));
const needsKeyring = missing.length ? `needs ${missing.join(', ')}` : false;

// Daemons get no sanitizer runtime and no bus of the caller; the keyring lives in the
// temporary home's default folders.
function daemonEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: path.join(home, 'run'), ...extra };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'LD_PRELOAD',
    'ASAN_OPTIONS']) {
    delete env[name];
  }
  if (!('DBUS_SESSION_BUS_ADDRESS' in extra)) {
    delete env.DBUS_SESSION_BUS_ADDRESS;
  }
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return env;
}

// Starts a daemon that is killed when the test ends, however it ends.
function startDaemon(t, program, args, env, stdio) {
  const child = spawn(program, args, { env, stdio });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  };
  process.on('exit', stop);
  t.after(async () => {
    stop();
    await exited;
    process.removeListener('exit', stop);
  });
  return { child, exited };
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    stream.on('end', () => reject(new Error('no address from dbus-daemon')));
  });
}

function dbusSend(env, dest, objectPath, method, ...args) {
  return spawnSync('dbus-send', ['--session', '--print-reply', `--dest=${dest}`, objectPath,
    method, ...args], { env, encoding: 'utf8', timeout: 5000 });
}

const secretService = (env, member, ...args) => dbusSend(env, 'org.freedesktop.secrets',
  '/org/freedesktop/secrets', `org.freedesktop.Secret.Service.${member}`, ...args);

function serviceHasOwner(env) {
  const reply = dbusSend(env, 'org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets');
  return reply.status === 0 && reply.stdout.includes('boolean true');
}

// Waits until the service owns its name and its default alias satisfies `ready`: it owns the
// name before it has opened the login keyring with the password.
async function waitForService(env, ready) {
  const deadline = Date.now() + 20000;
  for (;;) {
    if (serviceHasOwner(env)) {
      const alias = secretService(env, 'ReadAlias', 'string:default');
      if (alias.status === 0 && ready(alias.stdout)) return;
    }
    if (Date.now() > deadline) throw new Error('the Secret Service did not come up');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A private bus with a keyring daemon on it. `password` unlocks (and first creates) the login
// keyring. Returns the environments of the daemons' tools and of the add-on's node.
async function keyringSession(t, home, { password } = {}) {
  const config = path.join(home, 'bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC
    "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
    "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
    <busconfig><type>session</type><listen>unix:dir=${home}</listen><auth>EXTERNAL</auth>
    <servicedir>${home}</servicedir>
    <policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const bus = startDaemon(t, 'dbus-daemon', [`--config-file=${config}`, '--nofork',
    '--print-address=1'], daemonEnv(home), ['ignore', 'pipe', 'ignore']);
  const address = await firstLine(bus.child.stdout);
  const env = daemonEnv(home, { DBUS_SESSION_BUS_ADDRESS: address });
  const nodeEnv = childEnv(home, { DBUS_SESSION_BUS_ADDRESS: address });
  assert.equal(state(nodeEnv), 'unknown', 'a bus without the service');

  const args = ['--foreground', '--components=secrets'];
  if (password !== undefined) args.push('--unlock');
  const keyring = startDaemon(t, 'gnome-keyring-daemon', args, env, ['pipe', 'ignore', 'ignore']);
  keyring.child.stdin.end(password ?? '');
  await waitForService(env, password !== undefined ? (alias) => alias.includes(LOGIN) : () => true);
  return { env, nodeEnv, stop: async () => {
    keyring.child.kill('SIGTERM');
    bus.child.kill('SIGTERM');
    await Promise.all([keyring.exited, bus.exited]);
  } };
}

test('without a session bus the state is unknown', (t) => {
  assert.equal(state(childEnv(tempDir(t, 'touch-keychain-'))), 'unknown');
});

test('a bus address that nobody listens on gives unknown', (t) => {
  const dir = tempDir(t, 'touch-keychain-');
  const env = childEnv(dir, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'nobody')}` });
  assert.equal(state(env), 'unknown');
});

// A bus socket that accepts connections and then never answers ("silent") or answers with a
// byte of nothing useful now and then ("trickle").
const HOSTILE_BUS = `
  const [file, mode] = process.argv.slice(1);
  const held = [];
  require('node:net').createServer((socket) => {
    held.push(socket);
    socket.on('error', () => {});
    if (mode === 'trickle') setInterval(() => socket.write('O'), 200).unref();
  }).listen(file, () => console.log('ready'));`;

// A bus socket that never accepts, its accept queue filled by connections of its own: a
// blocking connect(2) to it waits without limit.
const FULL_BUS = `
import socket, sys, time
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(0)
held = []
while True:
    client = socket.socket(socket.AF_UNIX)
    client.setblocking(False)
    try:
        client.connect(sys.argv[1])
    except BlockingIOError:
        break
    held.append(client)
print('ready', flush=True)
time.sleep(3600)`;

test('a bus that never answers, trickles or never accepts gives unknown', async (t) => {
  for (const mode of ['silent', 'trickle', 'full']) {
    await t.test(mode, async (t) => {
      const dir = tempDir(t, 'touch-keychain-');
      const file = path.join(dir, 'bus');
      const [command, args] = mode === 'full' ? ['python3', ['-c', FULL_BUS, file]]
        : [process.execPath, ['-e', HOSTILE_BUS, file, mode]];
      const bus = startDaemon(t, command, args, daemonEnv(dir), ['ignore', 'pipe', 'ignore']);
      assert.equal(await firstLine(bus.child.stdout), 'ready');
      const env = childEnv(dir, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${file}` });
      // Far above the query's own limit: a query without one never returns at all.
      assert.equal(state(env, 20000), 'unknown');
    });
  }
});

test('the login collection, unlocked and then locked', { skip: needsKeyring }, async (t) => {
  const { env, nodeEnv } = await keyringSession(t, tempDir(t, 'touch-keychain-'),
    { password: 'test password' });
  assert.equal(state(nodeEnv), 'unlocked');
  const lock = secretService(env, 'Lock', `array:objpath:${LOGIN}`);
  assert.equal(lock.status, 0, lock.stderr);
  assert.equal(state(nodeEnv), 'locked');
});

test('no login and no default collection gives unknown', { skip: needsKeyring }, async (t) => {
  const { nodeEnv } = await keyringSession(t, tempDir(t, 'touch-keychain-'));
  assert.equal(state(nodeEnv), 'unknown');
});

test('without a login collection the default one answers', { skip: needsKeyring }, async (t) => {
  const home = tempDir(t, 'touch-keychain-');
  // A first session creates a keyring; renamed and made the default, it is not "login".
  const first = await keyringSession(t, home, { password: 'test password' });
  await first.stop();
  const keyrings = path.join(home, '.local', 'share', 'keyrings');
  fs.renameSync(path.join(keyrings, 'login.keyring'), path.join(keyrings, 'work.keyring'));
  fs.writeFileSync(path.join(keyrings, 'default'), 'work');

  const { nodeEnv } = await keyringSession(t, home);
  assert.equal(state(nodeEnv), 'locked', 'the default keyring is not unlocked at start');
});
