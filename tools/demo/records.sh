#!/usr/bin/env bash
# Demo: an embedding app records failures and milestones for a signed-in person (records-demo);
# about 5 s later one struggle batch and one diagnostics bundle reach the local service. Shows
# what the service received (the bearer token is left out) and the records file afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
demo=$build/tools/records-demo/records-demo
[ -x "$demo" ] || { echo "records-demo is not built (make demo builds it)" >&2; exit 1; }

work=$(mktemp -d /tmp/records-demo.XXXXXX)
. tools/feedback-service/local.sh
cleanup() {
  feedback_service_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

feedback_service_start "$work"
export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$work/data
export LOOMSTEAD_FEEDBACK_URL=$service_url LOOMSTEAD_ACCOUNT_URL=$service_url
export LOOMSTEAD_CA_FILE=$work/service/ca.pem

echo "-- records-demo records 5 failures and 2 milestones, then waits for the upload"
"$demo"

echo "-- what the local service received"
/usr/bin/python3 - "$work/service/requests" <<'PY'
import json, os, sys
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    request = json.load(open(os.path.join(folder, name)))
    headers = {k: v for k, v in request["headers"].items()
               if k.lower() in ("content-type", "x-app", "x-app-version", "x-diag-reason")}
    print("%s %s -> %s %s" % (request["method"], request["path"], request["status"], headers))
    print("   " + json.dumps(json.loads(request["body"]), sort_keys=True))
PY

echo "-- the records file"
cat "$XDG_DATA_HOME"/records-demo/Loomstead/records.json
echo
