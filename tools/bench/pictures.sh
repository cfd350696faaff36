#!/usr/bin/env bash
# Composer pictures benchmark (default build in build/): a 12-megapixel photo dropped until its
# tile shows it (goal < 100 ms) and until it is ready to be sent, export of a marked 4000 x 3000
# picture (goal < 200 ms), the longest main-thread stall while pictures are added (goal <= 16 ms).
# Medians of ROUNDS runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bench=$build/tools/pictures-bench/pictures-bench
if [ ! -x "$bench" ]; then
  echo "pictures: $bench is not built (run make bench)" >&2
  exit 1
fi
work=$(mktemp -d /tmp/pictures-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
export QT_QPA_PLATFORM=offscreen
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
"$bench" "${ROUNDS:-7}"
