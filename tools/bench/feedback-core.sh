#!/usr/bin/env bash
# Feedback library benchmark (default build in build/):
#  1. preparedScreenshot of a 3024 x 1964 PNG screenshot and of a 4000 x 3000 camera JPEG,
#     against ImageMagick `convert` and libvips `vipsthumbnail` doing the same resize and JPEG
#     quality in the same run. Every contender runs as a whole process per picture (start-up,
#     read, decode, resize, encode, write), median of ROUNDS runs; ratio = ours / theirs, goal <= 1.
#     The in-process median of preparedScreenshot alone is shown as well.
#  2. Time from deliverOutcome to its outcome for a report with six full-screen pictures against
#     the local feedback service.
#  3. `feedback-send --drain` of DRAIN_REPORTS (5000) stored reports against the local service:
#     wall time and peak resident memory of the whole process, and the CPU time the drain and
#     the service each spent (most of it TLS handshakes: one fresh connection per report).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bench=$build/tools/feedback-send/feedback-core-bench
send=$build/tools/feedback-send/feedback-send
fixture=$build/tools/feedback-send/feedback-fixture-image
rounds=${ROUNDS:-7}

for tool in "$bench" "$fixture" "$send"; do
  if [ ! -x "$tool" ]; then
    echo "feedback-core: $tool is not built (run make bench)" >&2
    exit 1
  fi
done
for tool in convert vipsthumbnail; do
  command -v "$tool" >/dev/null || { echo "feedback-core: $tool is missing (scripts/deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/feedback-core-bench.XXXXXX)
. tools/feedback-service/local.sh
cleanup() {
  feedback_service_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export QT_QPA_PLATFORM=offscreen
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"

"$fixture" "$work/screen.png" 3024 1964 screen
"$fixture" "$work/camera.jpg" 4000 3000 photo 92

# Median wall time in milliseconds of running the command ROUNDS times.
time_ms() {
  local samples=()
  for _ in $(seq "$rounds"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    samples+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-34s %10s %10s %10s %14s %10s %10s\n' "picture (out size, quality 80)" "ours ms" \
  "in-proc" "convert ms" "vipsthumb ms" "/convert" "/vips"
for picture in screen.png camera.jpg; do
  line=$("$bench" prepare "$rounds" "$work/$picture")
  in_process=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  width=$(sed -n 's/.*width=\([0-9]*\).*/\1/p' <<<"$line")
  height=$(sed -n 's/.*height=\([0-9]*\).*/\1/p' <<<"$line")
  edge=$((width > height ? width : height))
  ours=$(time_ms "$bench" prepare 1 "$work/$picture")
  theirs_convert=$(time_ms convert "$work/$picture" -auto-orient -resize "${edge}x${edge}>" \
    -quality 80 "$work/out-convert.jpg")
  theirs_vips=$(time_ms vipsthumbnail "$work/$picture" --size "${edge}x${edge}>" \
    -o "$work/out-vips.jpg[Q=80]")
  printf '%-34s %10s %10s %10s %14s %10s %10s\n' "$picture (${width}x${height})" "$ours" \
    "$in_process" "$theirs_convert" "$theirs_vips" "$(ratio "$ours" "$theirs_convert")" \
    "$(ratio "$ours" "$theirs_vips")"
done

# Six full-screen pictures through the whole delivery against the local service.
for i in 1 2 3 4 5 6; do
  "$fixture" "$work/full$i.png" $((3024 - i * 8)) 1964 screen
done
feedback_service_start "$work"
LOOMSTEAD_FEEDBACK_URL=$service_url \
LOOMSTEAD_CA_FILE=$work/service/ca.pem LOOMSTEAD_APP_KEY=bench-app \
LOOMSTEAD_INGEST_KEY=bench-ingest \
  "$bench" deliver 3 "$work"/full{1,2,3,4,5,6}.png >"$work/deliver.txt"
printf '\n%-34s %10s %10s\n' "delivery" "median ms" "outcome"
printf '%-34s %10s %10s\n' "deliverOutcome, 6 x ~3024x1964 PNG" \
  "$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' "$work/deliver.txt")" \
  "$(sed -n 's/.*outcome=\([a-z]*\).*/\1/p' "$work/deliver.txt")"

# A long outbox: every report posted once, one after the other.
drain_reports=${DRAIN_REPORTS:-5000}
python3 - "$XDG_DATA_HOME/FeedbackOutbox" "$drain_reports" <<'PY'
import json, os, sys, uuid
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, mode=0o700, exist_ok=True)
for i in range(count):
    report_id = str(uuid.uuid4()).upper()
    document = {"app_key": "bench-app", "version": "1.0", "platform": "macos", "product": "Bench",
                "intent": "bug", "message": "stored report %d " % i + "w" * 400, "contact": "",
                "screenshot_url": "", "bundle": {"app_version": "1.0 (1)"},
                "client_report_id": report_id}
    with open(os.path.join(folder, report_id + ".json"), "w") as f:
        json.dump(document, f, separators=(",", ":"))
PY
# CPU time (user + system, in clock ticks) the service has used so far.
service_ticks() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }
service_before=$(service_ticks)
LOOMSTEAD_FEEDBACK_URL=$service_url LOOMSTEAD_CA_FILE=$work/service/ca.pem \
LOOMSTEAD_APP_KEY=bench-app LOOMSTEAD_INGEST_KEY=bench-ingest \
  /usr/bin/time -f "%e %M %U %S" -o "$work/drain-time.txt" "$send" --drain >"$work/drain.txt" \
  2>/dev/null
service_cpu=$(awk -v a="$service_before" -v b="$(service_ticks)" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%.1f", (b - a) / hz }')
read -r drain_seconds drain_kb drain_user drain_system <"$work/drain-time.txt"
printf '\n%-34s %10s %10s %12s %12s\n' "drain" "wall" "peak RSS" "drain CPU" "service CPU"
printf '%-34s %10s %10s %12s %12s\n' "drain of $drain_reports reports" "${drain_seconds} s" \
  "$((drain_kb / 1024)) MB" "$(awk -v u="$drain_user" -v s="$drain_system" \
  'BEGIN { printf "%.1f s", u + s }')" "${service_cpu} s"
