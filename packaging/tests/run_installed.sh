#!/bin/sh
# Runs the installed components as the host would, from a folder that has nothing of theirs:
# tunnel's version and hello, the feedback helper's config line answered with ready and its
# composer opened, and the touch add-on required by its path and installed. Usage: run_installed.sh DIR VERSION
set -eu

dir=$1
version=$2
work=$(mktemp -d /tmp/velloro-run.XXXXXX)
helper_pid=
cleanup() {
  [ -z "$helper_pid" ] || kill "$helper_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cd "$work"
mkdir -m 700 home runtime
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/home/state"

got=$(timeout 10 "$dir/tunnel" --version) || fail "tunnel --version exited with $?"
[ "$got" = "$version" ] || fail "tunnel --version printed '$got', not the package's '$version'"

got=$(echo '{"id":1,"op":"hello"}' | timeout 10 "$dir/tunnel") || fail "tunnel exited with $?"
case $got in
  *'"id":1'*'"ok":true'*"\"version\":\"$version\""*) ;;
  *) fail "tunnel answered hello with '$got'" ;;
esac
echo "tunnel: --version and hello answered ($version)"

# The helper exits at the end of its input, so the config line goes through a pipe held open
# until "ready" is back.
mkfifo helper.in
QT_QPA_PLATFORM=offscreen timeout 30 "$dir/PondrelFeedbackHelper" <helper.in >helper.out 2>helper.err &
helper_pid=$!
exec 3>helper.in
echo '{"config":{"appKey":"velloro-linux","ingestKey":"package-check","productName":"Velloro","version":"1.0","build":"1","ownerPID":0}}' >&3
# Waits up to 20 s for the helper to write a line holding $1.
await_helper() {
  tries=0
  until grep -qsF "$1" helper.out; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$helper_pid" 2>/dev/null; then
      cat helper.out helper.err >&2
      fail "PondrelFeedbackHelper wrote no $1"
    fi
    sleep 0.1
  done
}
await_helper '{"event":"ready"}'
# The composer opens with its compiled-in symbols and asks the host for the page's picture.
echo '{"cmd":"compose"}' >&3
await_helper '"want":"snapshot"'
exec 3>&-
wait "$helper_pid" || fail "PondrelFeedbackHelper exited with $? at the end of its input"
helper_pid=
echo "PondrelFeedbackHelper: ready after config, composer asked for a snapshot, exited at the end of its input"

VELLORO_TOUCH="$dir/VelloroTouch.node" timeout 20 node -e '
const touch = require(process.env.VELLORO_TOUCH);
if (touch.testing !== undefined) throw new Error("the shipped add-on carries the testing export");
touch.install("Velloro", () => {});
if (!touch.installed()) throw new Error("install left touch handling off");
touch.log("package.check");
console.log(`VelloroTouch.node: installed, keychain ${touch.keychainState()}`);
' || fail "node could not require and install the add-on"
log="$XDG_STATE_HOME/Velloro/touch.log"
grep -q 'touch.install app=Velloro' "$log" || fail "the add-on wrote no install line to $log"
