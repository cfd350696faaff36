#!/usr/bin/env bash
# Composer pictures benchmark (default build in build/): a 12-megapixel photo dropped until its
# tile shows it (goal < 100 ms) and until it is ready to be sent, export of a marked 4000 x 3000
# picture (goal < 200 ms), the longest main-thread stall while pictures are added (goal <= 16 ms),
# and the longest stall while a 144 MB PNG is pasted from another X client (goal <= 16 ms).
# Medians of ROUNDS runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bench=$build/tools/pictures-bench/pictures-bench
if [ ! -x "$bench" ]; then
  echo "pictures: $bench is not built (run make bench)" >&2
  exit 1
fi
work=$(mktemp -d /tmp/pictures-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
export QT_QPA_PLATFORM=offscreen
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
"$bench" "${ROUNDS:-7}"

# A 144 MB PNG (8000 x 6000 of noise) held on the clipboard of another X client, pasted.
if ! command -v Xvfb >/dev/null; then
  echo "pictures: Xvfb is missing, no paste row" >&2
  exit 0
fi
python3 - "$work/copied.png" <<'PY'
import os, struct, sys, zlib
width, height = 8000, 6000
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
raw = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
PY
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
xvfb=$!
read -r display <&3
holder=
trap 'kill $holder $xvfb 2>/dev/null; rm -rf "$work"' EXIT INT TERM
export DISPLAY=:$display
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
coproc HOLD { exec "$bench" --hold-png "$work/copied.png"; }
holder=$HOLD_PID
read -r ready <&"${HOLD[0]}"
[ "$ready" = ready ] || { echo "pictures: the clipboard holder did not start" >&2; exit 1; }
"$bench" --paste "${PASTE_ROUNDS:-3}"
