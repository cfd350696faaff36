#!/usr/bin/env bash
# Failure records benchmark (default build in build/): Feedback::failed on the caller's thread
# (goal < 2 us, median of 5 runs of 200,000 calls) and 10,000 failures spread over one second
# (goal: writes = 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${BUILD_DIR:-build}/tools/records-demo/records-bench
[ -x "$bench" ] || { echo "records: $bench is not built (run make bench)" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen
"$bench" --benchmark_counters_tabular=true
echo "goals: BM_FailedOnCallerThread_median < 2000 ns; BM_TenThousandFailuresInOneSecond writes = 1"
