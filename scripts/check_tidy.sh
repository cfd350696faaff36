#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over every source of the tree in a build's compile_commands.json;
# any finding fails; only findings are printed. Build folders, generated sources and node_modules are left out.
#   check_tidy.sh BUILD_DIR [JOBS]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check_tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}

# clang 14 cannot yet capture a structured binding in a lambda (C++20; gcc can), so it
# cannot parse this file (under its name before and after the snake_case renames).
unparsable='feedback/delivery/(KeptPictures|kept_pictures)\.cpp'

# Debian's asio looks for clang's coroutines only under the old TS macro.
run-clang-tidy -p "$build" -j "$jobs" -quiet -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  -header-filter="^$here/(tunnel|feedback|touch|tools|cmake)/" \
  "^$here/(?!build|node_modules/|$unparsable)" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' |
  { grep -vE '^(\S*clang-tidy\S* --use-color |[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$)' || true; }
