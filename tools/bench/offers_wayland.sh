#!/usr/bin/env bash
# Notification offer on Wayland (default build in build/), as a client of a headless weston of
# its own, on a private session bus with a stand-in notification service:
#  1. a screenshot moved into the watched folder -> the Notify call              (goal < 150 ms)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bench=$build/tools/offers-bench/offers_wayland_bench
[ -x "$bench" ] || { echo "offers_wayland: $bench is not built (run make bench)" >&2; exit 1; }
command -v weston >/dev/null || { echo "offers_wayland: weston is not installed" >&2; exit 1; }
runtime=$(mktemp -d /tmp/offers-wayland-bench.XXXXXX)
socket=wl-bench-$$
weston_pid=
trap '[ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket="$socket" \
  --width=1280 --height=800 --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do [ -S "$runtime/$socket" ] && break; sleep 0.05; done
[ -S "$runtime/$socket" ] || { echo "offers_wayland: weston did not start" >&2; exit 1; }
env -u DISPLAY XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland \
  dbus-run-session -- "$bench"
