#!/usr/bin/env bash
# Runs the sample host: the three components driven together, as the browser drives them.
# The single-component demos stay in tools/demo/ (bash tools/demo/NAME.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each helper is killed once on purpose, to show the run carrying on as a browser does.
exec node tools/host/host.js --build "${BUILD_DIR:-build}" --show-restarts "$@"
