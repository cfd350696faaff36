#!/usr/bin/env bash
# Runs the sample host: the three components driven together, as the browser drives them.
# The single-component demos stay in tools/demo/ (bash tools/demo/NAME.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec node tools/host/host.js --build "${BUILD_DIR:-build}" "$@"
