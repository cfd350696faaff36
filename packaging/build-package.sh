#!/usr/bin/env bash
# Builds the Debian package of the shipped components in build-release/ and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >&2
cmake --build --preset release -j "${JOBS:-$(nproc)}" --target shipped >&2
rm -f build-release/*.deb
(cd build-release && cpack -G DEB) >&2
ls "$PWD"/build-release/*.deb
