#!/usr/bin/env bash
# Demo: a report with two pictures through feedback-send to the local feedback service, then a
# report that the service cannot take (kept in the outbox) and the drain that delivers it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
send=$build/tools/feedback-send/feedback-send
fixture=$build/tools/feedback-send/feedback-fixture-image
[ -x "$send" ] || { echo "feedback-send is not built (make demo builds it)" >&2; exit 1; }

work=$(mktemp -d /tmp/feedback-send-demo.XXXXXX)
. tools/feedback-service/local.sh
cleanup() {
  feedback_service_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/service" "$work/data" "$work/config"
feedback_service_start "$work"
url=$service_url

export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export LOOMSTEAD_FEEDBACK_URL=$url LOOMSTEAD_CA_FILE=$work/service/ca.pem
export LOOMSTEAD_APP_KEY=demo-app LOOMSTEAD_INGEST_KEY=demo-ingest-key

"$fixture" "$work/screen.png" 2560 1600 screen
"$fixture" "$work/photo.jpg" 1200 900 photo 85

echo "-- a bug report with two pictures"
"$send" --intent bug --message "The tab strip flickers after waking from sleep." \
  --contact demo@example.org --picture "$work/screen.png" --picture "$work/photo.jpg"

echo "-- the service is down for one request: the report stays in the outbox"
curl -s --cacert "$work/service/ca.pem" "$url/_control" \
  -d '{"path": "/report", "plans": [{"status": 503, "body": "busy"}]}' >/dev/null
"$send" --intent idea --message "Let me pin a tab group." || true
echo "outbox: $(ls "$XDG_DATA_HOME/FeedbackOutbox")"

echo "-- the next drain delivers it with the same Idempotency-Key"
"$send" --drain
echo "outbox: $(ls "$XDG_DATA_HOME/FeedbackOutbox")"
echo "reports held by the service: $(ls "$work/service/reports" | wc -l)"
