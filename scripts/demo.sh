#!/usr/bin/env bash
# Runs each deliverable's demo on its built-in defaults, in turn.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
for demo in tools/demo/*.sh; do
  [ -e "$demo" ] || continue
  echo "== $(basename "$demo" .sh)"
  bash "$demo" || status=1
done
exit $status
