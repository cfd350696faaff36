#!/usr/bin/env bash
# Touch handling costs per event and per log line (Google Benchmark, default build), each
# row with its goal: handle < 50 ns for a wheel, mouse or re-delivered event; < 5 us for a
# touch press on a window of 1000 views; log < 1 us on the caller's thread.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${TOUCH_BENCH:-build/tools/touch-bench/touch_bench}
if [ ! -x "$bench" ]; then
  echo "touch: $bench is missing; build the default preset first" >&2
  exit 1
fi
"$bench" --benchmark_min_time=0.2 --benchmark_format=console 2>/dev/null | awk '
  /^BM_HandleScrollWheel|^BM_HandleMouseEvent|^BM_HandleRedeliveredEvent/ { print $0 "   goal < 50 ns"; next }
  /^BM_TouchPressOn1000Views/ { print $0 "   goal < 5 us"; next }
  /^BM_Log/ { print $0 "   goal < 1 us"; next }
  { print }'
