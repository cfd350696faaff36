#!/usr/bin/env python3
"""End to end: the helper process, driven over its stdin/stdout like the host does, against the
local HTTPS feedback service.

    test ──stdin──▶ PondrelFeedbackHelper ──HTTPS──▶ feedback-service (test CA, own folder)
         ◀─stdout──        │ FEEDBACK_TEST_DRIVER: types, clicks, records texts
                           ▼
                      record.jsonl

1. Junk lines, unknown keys and wrong types get no reply; each config gets one "ready".
2. "compose" asks for snapshot 1; the answered picture is the first tile; a message and an address
   are typed, Send is clicked; the service stores the report with the picture; the success view
   shows the service's code.
3. The next composer starts with the remembered address; snapshot 2 is answered with bad base64,
   so it opens without a picture.
4. With a third composer open, closing stdin ends the helper at once with status 0.
5. A new helper process starts its composer with the address remembered by the first.
Nothing but protocol lines may appear on stdout.
"""
import argparse
import base64
import hashlib
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import zlib
import struct


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Helper:
    def __init__(self, command, env):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env)
        self.pending = b""
        self.logs = []

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def next_message(self, timeout=15):
        """The next protocol message that is not a log line; every line must be one."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                message = json.loads(line)  # anything but JSON on stdout fails the test
                check(isinstance(message, dict), f"stdout line is not an object: {line!r}")
                check(set(message) <= {"event", "want", "id", "log"}, f"unexpected keys: {line!r}")
                if "log" in message:
                    self.logs.append(message["log"])
                    continue
                return message
            left = deadline - time.monotonic()
            check(left > 0, "no protocol message in time")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                data = os.read(self.process.stdout.fileno(), 65536)
                check(data, "helper closed stdout")
                self.pending += data

    def no_message(self, seconds):
        try:
            message = self.next_message(seconds)
        except Failure:
            return
        raise Failure(f"unexpected message {message}")


def wait_for_record(path, predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                entries = [json.loads(line) for line in f if line.strip()]
            check(not any("timeout" in e for e in entries), f"driver gave up: {entries}")
            found = [e for e in entries if predicate(e)]
            if found:
                return found[0]
        time.sleep(0.05)
    raise Failure(f"driver did not record {what} in time")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--service", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="fui-e2e-") as tmp:
        service_dir = os.path.join(tmp, "service")
        port_file = os.path.join(tmp, "port")
        service = subprocess.Popen([args.service, "--dir", service_dir, "--port", "0",
                                    "--port-file", port_file],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helper = None
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(port_file):
                check(time.monotonic() < deadline and service.poll() is None, "service did not start")
                time.sleep(0.05)
            port = open(port_file).read().strip()

            record = os.path.join(tmp, "record.jsonl")
            script = os.path.join(tmp, "driver.json")
            with open(script, "w") as f:
                json.dump({"record": record, "composers": [
                    [{"waitFor": "feedback.send"}, {"recordPictures": True},
                     {"record": "feedback.contact.field"},
                     {"type": "feedback.message.editor", "text": "The tab strip jumps."},
                     {"type": "feedback.contact.field", "text": " sam@example.org "},
                     {"click": "feedback.send"},
                     {"waitFor": "feedback.code"}, {"record": "feedback.code"},
                     {"recordWhenClosed": "first"}, {"click": "feedback.done"}],
                    [{"waitFor": "feedback.send"}, {"recordPictures": True},
                     {"record": "feedback.contact.field"}, {"recordWhenClosed": "second"},
                     {"click": "feedback.close"}],
                    [{"waitFor": "feedback.send"}, {"record": "feedback.title"}],
                ]}, f)

            env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
            env.update({
                # offscreen unless a wrapper put the helper on an X server of its own
                "QT_QPA_PLATFORM": os.environ.get("QT_QPA_PLATFORM", "offscreen"),
                "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                "XDG_DATA_HOME": os.path.join(tmp, "data"),
                "XDG_STATE_HOME": os.path.join(tmp, "state"),
                "XDG_RUNTIME_DIR": tmp,
                "LOOMSTEAD_FEEDBACK_URL": f"https://127.0.0.1:{port}",
                "LOOMSTEAD_ACCOUNT_URL": f"https://127.0.0.1:{port}",
                "LOOMSTEAD_CA_FILE": os.path.join(service_dir, "ca.pem"),
                "FEEDBACK_TEST_DRIVER": script,
                "FEEDBACK_REDUCE_MOTION": "1",
            })
            helper = Helper([args.helper], env)

            # 1. Junk and wrong types: silence. A config object with wrong types still configures.
            for junk in ["garbage", "[1,2]", "", "{\"config\": 5}", "{\"unknown\": true}",
                         "{\"id\": \"1\", \"snapshot\": \"AA==\"}", "{\"cmd\": 5}"]:
                helper.send(junk)
            helper.no_message(0.5)
            helper.send(json.dumps({"config": {"appKey": 5, "productName": 7}}))
            check(helper.next_message() == {"event": "ready"}, "config with wrong types: ready")
            helper.send(json.dumps({"config": {"appKey": "velloro-mac", "ingestKey": "k-123",
                                               "productName": "Velloro", "version": "2.4",
                                               "build": "2401", "ownerPID": 1, "extra": [1]}}))
            check(helper.next_message() == {"event": "ready"}, "one ready per config")

            # 2. Compose, answer with a picture, send the report.
            picture = png(320, 200, (40, 90, 160))
            helper.send(json.dumps({"cmd": "compose"}))
            want = helper.next_message()
            check(want == {"want": "snapshot", "id": 1}, f"first snapshot request: {want}")
            helper.send(json.dumps({"id": 1, "snapshot": base64.b64encode(picture).decode()}))
            tiles = wait_for_record(record, lambda e: "pictures" in e, "the first tiles")["pictures"]
            check([t["source"] for t in tiles] == ["snapshot"], f"first tile: {tiles}")
            check(tiles[0]["sha256"] == hashlib.sha256(picture).hexdigest(), "tile holds the answer")
            code = wait_for_record(record, lambda e: e.get("name") == "feedback.code", "the code")["text"]
            reports = os.listdir(os.path.join(service_dir, "reports"))
            check(len(reports) == 1, f"one report stored: {reports}")
            stored = json.load(open(os.path.join(service_dir, "reports", reports[0])))
            check(stored["code"] == code, f"success view shows the service's code {code}")
            document = stored["document"]
            check(document.get("message") == "The tab strip jumps.", "message trimmed and sent")
            check(document.get("contact") == "sam@example.org", "contact trimmed and sent")
            check(document.get("intent") == "idea", "composer opens on idea")
            shots = [n for n in os.listdir(os.path.join(service_dir, "screenshots"))
                     if not n.endswith(".type")]
            check(len(shots) == 1, f"the picture was uploaded: {shots}")
            check(shots[0] in json.dumps(document), "the report links the uploaded picture")

            # 3. The next composer: remembered contact, bad base64 means no picture.
            wait_for_record(record, lambda e: e.get("closed") == "first", "the first window closing")
            helper.send(json.dumps({"cmd": "compose"}))
            want = helper.next_message()
            check(want == {"want": "snapshot", "id": 2}, f"second snapshot request: {want}")
            helper.send(json.dumps({"id": 2, "snapshot": "not base64!"}))
            entries = []
            deadline = time.monotonic() + 20
            while len([e for e in entries if e.get("name") == "feedback.contact.field"]) < 2:
                check(time.monotonic() < deadline, "second composer did not open")
                time.sleep(0.05)
                entries = [json.loads(l) for l in open(record) if l.strip()]
            check([e for e in entries if "pictures" in e][1]["pictures"] == [],
                  "bad base64: no picture")
            contacts = [e["text"] for e in entries if e.get("name") == "feedback.contact.field"]
            check(contacts == ["", "sam@example.org"], f"contact remembered: {contacts}")

            # 4. End of input with the composer open: exit 0 at once.
            wait_for_record(record, lambda e: e.get("closed") == "second", "the second closing")
            helper.send(json.dumps({"cmd": "compose"}))
            check(helper.next_message() == {"want": "snapshot", "id": 3}, "third request")
            helper.send(json.dumps({"id": 3, "snapshot": base64.b64encode(picture).decode()}))
            wait_for_record(record, lambda e: e.get("name") == "feedback.title", "the third composer")
            started = time.monotonic()
            helper.process.stdin.close()
            status = helper.process.wait(timeout=5)
            check(status == 0, f"exit status {status}")
            check(time.monotonic() - started < 2, "exit at once on end of input")
            rest = helper.process.stdout.read()
            for line in (helper.pending + rest).splitlines():
                message = json.loads(line)
                check(isinstance(message, dict) and "log" in message, f"late output {line!r}")

            # 5. A new helper process: the remembered address survives the exit.
            record2 = os.path.join(tmp, "record2.jsonl")
            script2 = os.path.join(tmp, "driver2.json")
            with open(script2, "w") as f:
                json.dump({"record": record2, "composers": [
                    [{"waitFor": "feedback.send"}, {"record": "feedback.contact.field"}]]}, f)
            helper = Helper([args.helper], dict(env, FEEDBACK_TEST_DRIVER=script2))
            helper.send(json.dumps({"config": {"appKey": "velloro-mac", "ingestKey": "k-123"}}))
            check(helper.next_message() == {"event": "ready"}, "second process configured")
            helper.send(json.dumps({"cmd": "compose"}))
            check(helper.next_message() == {"want": "snapshot", "id": 1}, "ids restart per process")
            helper.send(json.dumps({"id": 1}))
            contact = wait_for_record(record2, lambda e: e.get("name") == "feedback.contact.field",
                                      "the contact of the next launch")["text"]
            check(contact == "sam@example.org", f"contact remembered across launches: {contact!r}")
            helper.process.stdin.close()
            check(helper.process.wait(timeout=5) == 0, "second process exits 0")
            print("ok: helper end to end")
            return 0
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            if os.path.exists(record):
                print("driver record:", open(record).read(), file=sys.stderr)
            if helper:
                print("helper log lines:", helper.logs, file=sys.stderr)
            return 1
        finally:
            if helper and helper.process.poll() is None:
                helper.process.kill()
                helper.process.wait()
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=5)
            except subprocess.TimeoutExpired:
                service.kill()


if __name__ == "__main__":
    sys.exit(main())
