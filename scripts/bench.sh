#!/usr/bin/env bash
# Runs every benchmark under tools/bench and prints its table. Qt programs get a private
# runtime folder when the session has none (else each warns about it), and Google Benchmark's
# context lines that are no result (the bare date, the note that the library itself was built
# for debugging) are left out, and so is a private dbus-daemon's note, as root in a container,
# that it may not raise its file limit; everything else each bench prints stays.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/bench-runtime.XXXXXX) # mode 0700, as the folder must be
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

quiet() {
  grep --line-buffered -Ev \
    '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+([+-][0-9]{2}:?[0-9]{2}|Z)?$|^\*\*\*WARNING\*\*\* Library was built as DEBUG|^dbus-daemon\[[0-9]+\]: .*Failed to set fd limit to [0-9]+: Operation not permitted$'
}

status=0
for bench in tools/bench/*.sh; do
  [ -e "$bench" ] || continue
  echo "== $(basename "$bench" .sh)"
  bash "$bench" 2> >(quiet >&2) | quiet
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
exit $status
