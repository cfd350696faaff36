'use strict';
// "keychainState" reads the login collection of a real Secret Service on a private session
// bus:
//
//   test ──spawn──> dbus-daemon (private session bus, temp address)
//     │                 ▲
//     ├──spawn──> gnome-keyring-daemon --components=secrets (temp HOME, "login" unlocked)
//     └──spawn──> node + add-on ── keychainState() over DBUS_SESSION_BUS_ADDRESS
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, childEnv, runInChild } = require('./helpers');

const state = (env) => runInChild(async (addon) => addon.keychainState(), { env });

function has(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

// Daemons get no sanitizer runtime and no bus of the caller.
function daemonEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: path.join(home, 'run'), ...extra };
  // The keyring lives in the temporary home's default folders.
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) {
    delete env[name];
  }
  delete env.LD_PRELOAD;
  delete env.ASAN_OPTIONS;
  if (!('DBUS_SESSION_BUS_ADDRESS' in extra)) {
    delete env.DBUS_SESSION_BUS_ADDRESS;
  }
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return env;
}

// Starts a daemon that is killed when the test ends, however it ends.
function startDaemon(t, program, args, env, stdio) {
  const child = spawn(program, args, { env, stdio });
  const stop = () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); };
  process.on('exit', stop);
  t.after(() => { stop(); process.removeListener('exit', stop); });
  return child;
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

function secretService(env, member, ...args) {
  return spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets', `org.freedesktop.Secret.Service.${member}`, ...args],
  { env, encoding: 'utf8', timeout: 5000 });
}

function serviceHasOwner(env) {
  const reply = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
  { env, encoding: 'utf8', timeout: 5000 });
  return reply.status === 0 && reply.stdout.includes('boolean true');
}

async function waitForService(env) {
  const deadline = Date.now() + 20000;
  // The service owns its name before it has opened the login keyring with the password.
  while (!serviceHasOwner(env) ||
         !secretService(env, 'ReadAlias', 'string:default').stdout.includes('/collection/login')) {
    if (Date.now() > deadline) throw new Error('the Secret Service did not come up');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('without a session bus the state is unknown', (t) => {
  assert.equal(state(childEnv(tempDir(t, 'touch-keychain-'))), 'unknown');
});

test('a bus address that nobody listens on gives unknown', (t) => {
  const dir = tempDir(t, 'touch-keychain-');
  const env = childEnv(dir, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'nobody')}` });
  assert.equal(state(env), 'unknown');
});

test('the login collection of a running Secret Service', async (t) => {
  if (!has('dbus-daemon') || !has('dbus-send') || !has('gnome-keyring-daemon')) {
    t.skip('needs dbus-daemon, dbus-send and gnome-keyring-daemon');
    return;
  }
  const home = tempDir(t, 'touch-keychain-');
  // A session bus that activates nothing: only the daemon started here may own the service.
  const config = path.join(home, 'bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC
    "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
    "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
    <busconfig><type>session</type><listen>unix:dir=${home}</listen><auth>EXTERNAL</auth>
    <servicedir>${home}</servicedir>
    <policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const bus = startDaemon(t, 'dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    daemonEnv(home), ['ignore', 'pipe', 'ignore']);
  const address = await firstLine(bus.stdout);
  const env = daemonEnv(home, { DBUS_SESSION_BUS_ADDRESS: address });
  const nodeEnv = childEnv(home, { DBUS_SESSION_BUS_ADDRESS: address });

  assert.equal(state(nodeEnv), 'unknown', 'a bus without the service');

  const keyring = startDaemon(t, 'gnome-keyring-daemon',
    ['--foreground', '--unlock', '--components=secrets'], env, ['pipe', 'ignore', 'ignore']);
  keyring.stdin.end('test password');
  await waitForService(env);
  assert.equal(state(nodeEnv), 'unlocked');

  const lock = secretService(env, 'Lock', 'array:objpath:/org/freedesktop/secrets/collection/login');
  assert.equal(lock.status, 0, lock.stderr);
  assert.equal(state(nodeEnv), 'locked');
});
