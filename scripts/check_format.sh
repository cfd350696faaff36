#!/usr/bin/env bash
# clang-format (.clang-format) over every C and C++ source git tracks; a file that would
# change fails, and clang-format prints where. `make format` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
