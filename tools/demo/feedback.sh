#!/usr/bin/env bash
# Demo: the host's side of PondrelFeedbackHelper, against the local feedback service. It shows
# the protocol lines both ways: configuration and "ready", "compose" and the snapshot request,
# then a person (played by the development build's test driver) types a report and presses Send,
# and the service's stored report and the code the composer shows. Finally the composer faces are
# rendered to PNG files.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
helper=$build/feedback/PondrelFeedbackHelper
[ -x "$helper" ] || { echo "PondrelFeedbackHelper is not built (make demo builds it)" >&2; exit 1; }

work=$(mktemp -d /tmp/feedback-helper-demo.XXXXXX)
. tools/feedback-service/local.sh
cleanup() {
  feedback_service_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

feedback_service_start "$work"

HELPER=$helper WORK=$work PORT=$service_port python3 - <<'PY'
import base64, json, os, select, struct, subprocess, time, zlib

work, port = os.environ["WORK"], os.environ["PORT"]

def png(width, height):
    raw = b"".join(b"\x00" + bytes((250, 250, 250)) * width if y > 40 else b"\x00" + bytes((43, 76, 126)) * width
                   for y in range(height))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

record = os.path.join(work, "record.jsonl")
script = os.path.join(work, "driver.json")
json.dump({"record": record, "composers": [[
    {"waitFor": "feedback.send"},
    {"type": "feedback.message.editor", "text": "Pinned tabs jump when I drag a tab past them."},
    {"type": "feedback.contact.field", "text": "sam@example.org"},
    {"click": "feedback.send"}, {"waitFor": "feedback.code"}, {"record": "feedback.code"},
    {"record": "feedback.next"}]]}, open(script, "w"))
env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
env.update({"XDG_CONFIG_HOME": f"{work}/config", "XDG_DATA_HOME": f"{work}/data",
            "XDG_RUNTIME_DIR": work, "FEEDBACK_TEST_DRIVER": script,
            "LOOMSTEAD_FEEDBACK_URL": f"https://127.0.0.1:{port}",
            "LOOMSTEAD_CA_FILE": f"{work}/service/ca.pem"})
env.setdefault("QT_QPA_PLATFORM", "offscreen")
helper = subprocess.Popen([os.environ["HELPER"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=env)
pending = b""

def say(message):
    line = json.dumps(message)
    shown = line.replace("demo-ingest-key", "(ingest key)")
    shown = shown if len(shown) < 100 else shown[:96] + "...\"}"
    print(f"host   -> helper  {shown}")
    helper.stdin.write(line.encode() + b"\n")
    helper.stdin.flush()

def hear():
    global pending
    while b"\n" not in pending:
        select.select([helper.stdout], [], [], 10)
        pending += os.read(helper.stdout.fileno(), 65536)
    line, pending = pending.split(b"\n", 1)
    print(f"helper -> host    {line.decode()}")
    return json.loads(line)

def wait_for(name):
    for _ in range(400):
        if os.path.exists(record):
            for entry in map(json.loads, open(record)):
                if entry.get("name") == name:
                    return entry["text"]
        time.sleep(0.05)
    raise SystemExit(f"the composer did not show {name}")

say({"config": {"appKey": "velloro-mac", "ingestKey": "demo-ingest-key", "productName": "Velloro",
                "version": "2.4", "build": "2401"}})
while hear() != {"event": "ready"}:
    pass
say({"cmd": "compose"})
want = hear()
say({"id": want["id"], "snapshot": base64.b64encode(png(800, 500)).decode()})
code = wait_for("feedback.code")
print(f"composer success view: code {code}")
print(f"composer says: {wait_for('feedback.next')}")
reports = os.listdir(f"{work}/service/reports")
stored = json.load(open(f"{work}/service/reports/{reports[0]}"))
document = stored["document"]
print(f"service stored report {reports[0][:-5]} with code {stored['code']}: "
      f"intent {document['intent']!r}, message {document['message']!r}, "
      f"contact {document['contact']!r}, picture {document.get('screenshot_url', '')!r}")
started = time.monotonic()
helper.stdin.close()
status = helper.wait(timeout=5)
print(f"host closes stdin -> helper exits with status {status} after "
      f"{(time.monotonic() - started) * 1000:.0f} ms")
PY

shots=$build/screenshots
if [ -x "$build/feedback/composer/tests/feedback_composer_screenshots" ]; then
  QT_QPA_PLATFORM=offscreen "$build/feedback/composer/tests/feedback_composer_screenshots" "$shots" 2>/dev/null
  echo "composer faces rendered to $shots ($(ls "$shots" | wc -l) PNG files)"
fi
