#!/usr/bin/env bash
# Offer banner (default build in build/), on a private Xvfb display beside a stand-in host window:
#  1. a screenshot moved into the watched folder -> the banner's first paint   (goal < 150 ms)
#  2. CPU of an idle watcher over 5 s                                          (goal: no polling)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bench=$build/tools/offers-bench/offers_bench
owner=$build/feedback/offers/tests/feedback_offers_fake_owner
for program in "$bench" "$owner"; do
  [ -x "$program" ] || { echo "offers: $program is not built (run make bench)" >&2; exit 1; }
done
runtime=$(mktemp -d /tmp/offers-bench.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime feedback/host/tests/run_with_xvfb.sh bash -c '
  coproc OWNER { "$1"; }
  read -r _ _ pid <&"${OWNER[0]}"
  "$2" "$pid"
  status=$?
  exec {OWNER[1]}>&-
  wait "$OWNER_PID" 2>/dev/null || true
  exit $status' offers "$owner" "$bench"
