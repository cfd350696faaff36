'use strict';
// The host's guard: a bash process in a session of its own that holds a pipe from the host.
// What has to be undone even when the host is killed (the local peer's namespaces and
// daemons, the run's temporary folder) is set up through it and undone by it once that pipe
// closes, whether the host closed it or died. A closed terminal or Ctrl+C does not reach it.
const { spawn } = require('node:child_process');
const { event } = require('./console');
const { onLines } = require('./lines');
const { delay } = require('./processes');

// Reads "peer-up SCRIPT DIR" lines and answers each with "ok" or "failed REASON"; at the end
// of its input takes every peer down and removes the work folder.
const script = `
work=$1
[ -d "$work" ] || exit 2
# A host that died cannot read the answer; the guard must still get to the end.
trap '' PIPE
peers=()
while read -r command peer_env dir; do
  [ "$command" = peer-up ] || continue
  peers+=("$peer_env $dir")
  if bash "$peer_env" up "$dir" >/dev/null 2>"$dir/up.log"; then
    echo ok
  else
    status=$?
    reason=$(grep -v '^[[:space:]]*$' "$dir/up.log" | tail -n 1)
    echo "failed (status $status)\${reason:+: $reason}"
  fi
done
for peer in "\${peers[@]}"; do bash \${peer% *} down "\${peer#* }" >/dev/null 2>&1; done
rm -rf "$work"
`;

const kReleaseLimitMs = 60000;

function startGuard(work) {
  const child = spawn('bash', ['-c', script, 'guard', work], { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
  for (const stream of child.stdio) stream.on('error', () => {});
  const exited = new Promise((resolve) => {
    child.on('exit', resolve);
    child.on('error', resolve);
  });
  const answers = [];
  onLines(child.stdout, 4096, (line) => answers.shift()?.(line), () => {});
  onLines(child.stderr, 4096, (line) => event('host', `guard: ${line}`, { dim: true }), () => {});
  return {
    // Builds the local peer (tunnel/tests/peer_env.sh up DIR); it is taken down by `release`.
    peerUp(peerEnv, dir) {
      if (/\s/.test(peerEnv + dir)) return Promise.reject(new Error('the peer folder has blanks in its path'));
      return new Promise((resolve, reject) => {
        answers.push((line) => (line === 'ok' ? resolve()
          : reject(new Error(`peer_env.sh up ${line}`))));
        exited.then(() => reject(new Error('peer_env.sh up: the host\'s guard ended')));
        child.stdin.write(`peer-up ${peerEnv} ${dir}\n`);
      });
    },
    // Closes the pipe and waits (bounded) for the guard to have undone everything.
    async release() {
      child.stdin.end();
      const done = await Promise.race([exited.then(() => true), delay(kReleaseLimitMs).then(() => false)]);
      if (!done) event('host', `the guard did not finish within ${kReleaseLimitMs / 1000} s`, { failed: true });
    },
  };
}

module.exports = { startGuard };
