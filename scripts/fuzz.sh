#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz for FUZZ_SECONDS each (default 60), FUZZ_PARALLEL at
# a time (default half the cores). Each target starts from its seed corpus in the repository and
# grows a working corpus in build-fuzz/corpus/<name>; crashing inputs land in
# build-fuzz/artifacts/<name>/ and fail the run. Add them to the seed corpus once fixed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-$(( ($(nproc) + 1) / 2 ))}
list=$build/fuzz_targets.txt
[ -s "$list" ] || { echo "fuzz: no targets in $list (run make fuzz)" >&2; exit 1; }

run_one() {
  local name=$1 seed=$2
  local work=$build/corpus/$name artifacts=$build/artifacts/$name
  mkdir -p "$work" "$artifacts"
  if "$build/fuzzers/$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seed" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz: $name FOUND a fault; see $build/fuzz-$name.log and $artifacts/" >&2
    return 1
  fi
}

status=0
pids=()
while read -r name seed; do
  [ -n "$name" ] || continue
  run_one "$name" "$seed" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done <"$list"
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
