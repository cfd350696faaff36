"""The feedback helper on a private accessibility desktop, driven over stdin like the host does,
against the local HTTPS feedback service (tools/feedback-service).

    with Desktop() as desktop, FeedbackSession(desktop, helper, service) as session:
        composer = session.compose(snapshot=png_bytes(320, 200))   # the composer's frame
        ...
        session.reports()      # documents the service stored, in arrival order
"""
import argparse
import base64
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from atspi_harness import Desktop, Failure, check, marked_processes


def png_bytes(width, height, rgb=(40, 90, 160)):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body
                + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


class FeedbackSession:
    APP = "PondrelFeedbackHelper"
    WINDOW = "Send Feedback"

    def __init__(self, desktop, helper, service, config=None, env=None):
        self.desktop = desktop
        self.helper_path = helper
        self.service_path = service
        self.config = {"appKey": "velloro-mac", "ingestKey": "k-123", "productName": "Velloro",
                       "version": "2.4", "build": "2401", **(config or {})}
        self.extra_env = env or {}
        self.logs = []
        self._pending = b""
        self._snapshots = 0

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="feedback-session-")
        self.service_dir = os.path.join(self._tmp.name, "service")
        port_file = os.path.join(self._tmp.name, "port")
        self.service = self.desktop.launch(
            [self.service_path, "--dir", self.service_dir, "--port", "0",
             "--port-file", port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.desktop.wait_until(lambda: os.path.exists(port_file), "the feedback service",
                                    timeout=20)
            port = open(port_file).read().strip()
            home = self._tmp.name
            env = {
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_STATE_HOME": os.path.join(home, "state"),
                "LOOMSTEAD_FEEDBACK_URL": f"https://127.0.0.1:{port}",
                "LOOMSTEAD_ACCOUNT_URL": f"https://127.0.0.1:{port}",
                "LOOMSTEAD_CA_FILE": os.path.join(self.service_dir, "ca.pem"),
                "FEEDBACK_REDUCE_MOTION": "1",
            }
            env.update(self.extra_env)
            self.helper = self.desktop.launch([self.helper_path], env, stdin=subprocess.PIPE,
                                              stdout=subprocess.PIPE)
            self.send({"config": self.config})
            check(self.next_message() == {"event": "ready"}, "the helper answers ready")
            self.app = self.desktop.application(self.APP)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for process in (getattr(self, "helper", None), self.service):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._tmp.cleanup()
        return False

    # ---- the host's side of the line protocol -----------------------------------------------

    def send(self, message):
        line = message if isinstance(message, str) else json.dumps(message)
        self.helper.stdin.write(line.encode() + b"\n")
        self.helper.stdin.flush()

    def next_message(self, timeout=15):
        """The next protocol message that is not a log line (log lines are kept in `logs`)."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._pending:
                line, self._pending = self._pending.split(b"\n", 1)
                message = json.loads(line)
                if isinstance(message, dict) and "log" in message:
                    self.logs.append(message["log"])
                    continue
                return message
            left = deadline - time.monotonic()
            check(left > 0, "no protocol message from the helper in time")
            ready, _, _ = select.select([self.helper.stdout], [], [], left)
            if ready:
                data = os.read(self.helper.stdout.fileno(), 65536)
                check(data, "the helper closed stdout")
                self._pending += data

    def end_input(self):
        """Closes stdin as the host does when it is done; returns the exit status."""
        self.helper.stdin.close()
        return self.helper.wait(timeout=10)

    # ---- composer ---------------------------------------------------------------------------

    def compose(self, snapshot=None):
        """Asks for the composer, answers its snapshot request (with `snapshot` bytes, or none)
        and returns the composer window's accessible once it shows."""
        self.send({"cmd": "compose"})
        self._snapshots += 1
        want = self.next_message()
        check(want == {"want": "snapshot", "id": self._snapshots}, f"snapshot request: {want}")
        answer = {"id": self._snapshots}
        if snapshot is not None:
            answer["snapshot"] = base64.b64encode(snapshot).decode()
        self.send(answer)
        return self.composer()

    def composer(self, timeout=15):
        return self.desktop.wait_until(
            lambda: next(iter(self.app.find_all(role="frame", name=self.WINDOW)), None),
            "the composer window", timeout)

    def composer_closed(self):
        return not self.app.find_all(role="frame", name=self.WINDOW)

    # ---- what the service received ----------------------------------------------------------

    def _stored(self):
        folder = os.path.join(self.service_dir, "reports")
        if not os.path.isdir(folder):
            return []
        paths = sorted((os.path.join(folder, name) for name in os.listdir(folder)),
                       key=os.path.getmtime)
        return [json.load(open(path)) for path in paths]

    def reports(self):
        """Stored report documents, oldest first."""
        return [stored["document"] for stored in self._stored()]

    def stored_codes(self):
        """The reference codes the service gave, oldest first."""
        return [stored["code"] for stored in self._stored()]

    def plan(self, path, plans):
        """Appends answer plans for a path of the service (see tools/feedback-service)."""
        import ssl
        import urllib.request
        port = open(os.path.join(self._tmp.name, "port")).read().strip()
        context = ssl.create_default_context(cafile=os.path.join(self.service_dir, "ca.pem"))
        request = urllib.request.Request(
            f"https://127.0.0.1:{port}/_control", method="POST",
            data=json.dumps({"path": path, "plans": plans}).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            check(answer.status == 200, f"control request answered {answer.status}")


def run_checks(checks, passed):
    """A test's main: runs checks(desktop, session) against the helper and service named on the
    command line, then makes sure nothing it started is left. Returns the exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--drag-source", help="a program that drags for the test (XDND)")
    args = parser.parse_args()
    with Desktop() as desktop, FeedbackSession(desktop, args.helper, args.service) as session:
        session.drag_source = args.drag_source
        try:
            checks(desktop, session)
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            print("helper log lines:", session.logs, file=sys.stderr)
            return 1
    left = marked_processes(desktop.marker)
    if left:
        print(f"FAIL: processes left behind: {left}", file=sys.stderr)
        return 1
    print(passed)
    return 0
