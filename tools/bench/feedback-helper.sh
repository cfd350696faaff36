#!/usr/bin/env bash
# Feedback helper benchmark (default build in build/), median of ROUNDS fresh processes:
#  1. process start -> {"event":"ready"} after one config line        (goal < 150 ms)
#  2. {"cmd":"compose"}, snapshot answered at once -> composer shown  (goal < 250 ms)
#  3. peak resident memory (VmHWM) with the composer open
#  4. a 64 MB line on stdin, then a config line -> ready                (goal < 1 s)
# The composer's moment on screen comes from the development build's test driver
# (FEEDBACK_TEST_DRIVER), which notes the wall clock once the window's first paint is done.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
helper=$build/feedback/PondrelFeedbackHelper
[ -x "$helper" ] || { echo "feedback-helper: $helper is not built (run make bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/feedback-helper-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

ROUNDS=${ROUNDS:-9} HELPER=$helper WORK=$work python3 - <<'PY'
import base64, json, os, select, statistics, struct, subprocess, time, zlib

def png(width, height):
    raw = b"".join(b"\x00" + bytes((40 + y % 90, 90, 160)) * width for y in range(height))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

work, helper, rounds = os.environ["WORK"], os.environ["HELPER"], int(os.environ["ROUNDS"])
snapshot = base64.b64encode(png(1440, 900)).decode()

def read_message(process, pending, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            message = json.loads(line)
            if "log" not in message:
                return message
        ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise SystemExit("feedback-helper: no answer from the helper")
        data = os.read(process.stdout.fileno(), 65536)
        if not data:
            raise SystemExit("feedback-helper: the helper ended")
        pending[0] += data

def one_round(index):
    record = os.path.join(work, f"record-{index}.jsonl")
    script = os.path.join(work, f"driver-{index}.json")
    json.dump({"record": record, "composers": [[{"recordTime": "shown"}]]}, open(script, "w"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env.update({"QT_QPA_PLATFORM": "offscreen", "FEEDBACK_TEST_DRIVER": script,
                "XDG_CONFIG_HOME": os.path.join(work, f"config-{index}"),
                "XDG_DATA_HOME": os.path.join(work, f"data-{index}"),
                "XDG_RUNTIME_DIR": work,
                # nothing listens here: the outbox drain and the rewards refresh fail at once
                "LOOMSTEAD_FEEDBACK_URL": "https://127.0.0.1:9"})
    start = time.monotonic_ns()
    process = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    pending = [b""]
    try:
        process.stdin.write(b'{"config":{"appKey":"bench","ingestKey":"k","productName":"Velloro"}}\n')
        process.stdin.flush()
        assert read_message(process, pending) == {"event": "ready"}
        ready_ms = (time.monotonic_ns() - start) / 1e6

        compose_at = time.time_ns()
        process.stdin.write(b'{"cmd":"compose"}\n')
        process.stdin.flush()
        want = read_message(process, pending)
        process.stdin.write(json.dumps({"id": want["id"], "snapshot": snapshot}).encode() + b"\n")
        process.stdin.flush()
        deadline = time.monotonic() + 10
        while not (os.path.exists(record) and open(record).read().strip()):
            if time.monotonic() > deadline:
                raise SystemExit("feedback-helper: the composer did not show")
            time.sleep(0.001)
        shown_ms = (int(json.loads(open(record).readline())["ns"]) - compose_at) / 1e6
        time.sleep(0.3)  # composer open and idle
        peak_kb = next(int(line.split()[1]) for line in open(f"/proc/{process.pid}/status")
                       if line.startswith("VmHWM:"))
    finally:
        process.stdin.close()
        process.wait(timeout=5)
    return ready_ms, shown_ms, peak_kb / 1024

def long_line_round(index):
    """A 64 MB line that is no message, then a config line: time until its ready."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env.update({"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": work,
                "XDG_CONFIG_HOME": os.path.join(work, f"line-config-{index}"),
                "XDG_DATA_HOME": os.path.join(work, f"line-data-{index}"),
                "LOOMSTEAD_FEEDBACK_URL": "https://127.0.0.1:9"})
    process = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    try:
        line = b'{"id": 1, "snapshot": "' + b"A" * (64 << 20) + b'"}\n'
        start = time.monotonic_ns()
        process.stdin.write(line)
        process.stdin.write(b'{"config":{"appKey":"bench","ingestKey":"k"}}\n')
        process.stdin.flush()
        assert read_message(process, [b""], timeout=120) == {"event": "ready"}
        return (time.monotonic_ns() - start) / 1e6
    finally:
        process.stdin.close()
        process.wait(timeout=5)

one_round(-1)  # warm the file cache
results = [one_round(i) for i in range(rounds)]
ready = statistics.median(r[0] for r in results)
shown = statistics.median(r[1] for r in results)
peak = statistics.median(r[2] for r in results)
long_line = statistics.median(long_line_round(i) for i in range(3))
print(f"{'measure (median of %d processes)' % rounds:<46} {'value':>10} {'goal':>10}")
print(f"{'start -> ready after one config line':<46} {ready:>7.1f} ms {'< 150 ms':>10}")
print(f"{'compose -> composer shown (snapshot at once)':<46} {shown:>7.1f} ms {'< 250 ms':>10}")
print(f"{'peak RSS with the composer open':<46} {peak:>7.1f} MB {'':>10}")
print(f"{'64 MB stdin line, then config -> ready (med. 3)':<46} {long_line:>7.1f} ms {'< 1 s':>10}")
PY
