#!/usr/bin/env bash
# Throughput of `tunnel` against wireguard-go + kernel TCP, CPU per GiB and resident memory.
# Needs root (network namespaces) and the default build in build/.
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
exec python3 tools/tunnel-bench/bench.py "$binary"
