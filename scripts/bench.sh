#!/usr/bin/env bash
# Runs every benchmark under tools/bench and prints its table.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
for bench in tools/bench/*.sh; do
  [ -e "$bench" ] || continue
  echo "== $(basename "$bench" .sh)"
  bash "$bench" || status=1
done
exit $status
