#!/usr/bin/env bash
# Throughput of `tunnel` against wireguard-go + kernel TCP, CPU per GiB and resident memory,
# and against our own test peer (tools/tunnel-peer), and the queue delay an upload leaves at
# an 80 Mbit/s bottleneck with one second of buffer; then the stack alone against the kernel
# over TUN under 5 % loss.
# Needs root (network namespaces) and the default build in build/.
# TUNNEL_BENCH_BEFORE=path/to/older/tunnel measures an older build beside it in the same run;
# TUNNEL_BENCH_RUNS (3) sets how many times each link is measured, the rows giving medians.
set -uo pipefail
cd "$(dirname "$0")/../.."
binary=build/tunnel/tunnel
if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel benchmark skipped: needs root for network namespaces"
  exit 0
fi
if [ ! -x "$binary" ]; then
  echo "tunnel benchmark: $binary is missing (make build)"
  exit 1
fi
before=()
if [ -n "${TUNNEL_BENCH_BEFORE:-}" ]; then
  before=(--before "$TUNNEL_BENCH_BEFORE")
fi
own_peer=()
if [ -x build/tools/tunnel-peer/tunnel-peer ]; then
  own_peer=(--own-peer build/tools/tunnel-peer/tunnel-peer)
fi
python3 tools/tunnel-bench/bench.py "$binary" "${before[@]}" "${own_peer[@]}" || exit 1
if [ -x build/tunnel/net/net_bench ]; then
  echo "stack against the kernel over TUN, 5 % loss each way (goal: upload >= 10 MiB/s):"
  build/tunnel/net/net_bench --mib 128 --loss 0.05
fi
