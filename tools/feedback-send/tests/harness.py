"""Shared pieces of the feedback-send end-to-end tests.

Each test gets its own folder holding a fresh local feedback service (its own CA, port 0), the
XDG folders the library writes to, and the pictures it needs. The service is stopped in a
cleanup that also runs when the test fails or CTest ends the run with SIGTERM.
"""

import hashlib
import json
import os
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "..", "..", "feedback-service", "feedback-service")
SEND = os.environ.get("FEEDBACK_SEND", "")
FIXTURE_IMAGE = os.environ.get("FEEDBACK_FIXTURE_IMAGE", "")

APP_KEY = "e2e-app-4Q7mZ"
INGEST_KEY = "e2e-ingest-Vx93kPq2"

# CTest ends a test that runs over its time with SIGTERM; turn it into an exception so every
# cleanup (stopping the service) still runs.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


class Service:
    """A running feedback-service with its state folder."""

    def __init__(self, folder, *arguments):
        self.folder = folder
        port_file = os.path.join(folder, "port")
        with open(os.path.join(folder, "service.log"), "wb") as log:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", SERVICE, "--dir", folder, "--port", "0", "--port-file",
                 port_file, *arguments],
                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("feedback-service did not start: " + self.log())
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "https://127.0.0.1:%d" % self.port
        self.ca = os.path.join(folder, "ca.pem")
        self.tls = ssl.create_default_context(cafile=self.ca)

    def log(self):
        with open(os.path.join(self.folder, "service.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def control(self, path, *plans):
        body = json.dumps({"path": path, "plans": list(plans)}).encode()
        request = urllib.request.Request(self.url + "/_control", data=body, method="POST")
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as answer:
            assert answer.status == 200

    def reset(self):
        body = json.dumps({"reset": True}).encode()
        request = urllib.request.Request(self.url + "/_control", data=body, method="POST")
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as answer:
            assert answer.status == 200

    def get(self, path):
        with urllib.request.urlopen(self.url + path, context=self.tls, timeout=10) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read()

    def requests(self, path=None):
        folder = os.path.join(self.folder, "requests")
        found = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name)) as f:
                entry = json.load(f)
            entry["headers"] = {k.lower(): v for k, v in entry["headers"].items()}
            if path is None or entry["path"] == path:
                found.append(entry)
        return found

    def reports(self):
        folder = os.path.join(self.folder, "reports")
        found = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name)) as f:
                found.append(json.load(f))
        return found


class Outcome:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        lines = [line for line in completed.stdout.splitlines() if line.strip()]
        self.json = json.loads(lines[-1]) if lines else None

    def __repr__(self):
        return "exit %s\nstdout: %s\nstderr: %s" % (self.code, self.stdout, self.stderr[-4000:])


class EndToEnd(unittest.TestCase):
    """Fixture: a test folder, a running service and the environment for feedback-send."""

    service_arguments = ()

    def setUp(self):
        if not SEND or not os.access(SEND, os.X_OK):
            self.skipTest("FEEDBACK_SEND does not name the built feedback-send")
        self.root = tempfile.mkdtemp(prefix="fb-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "service"))
        self.service = Service(os.path.join(self.root, "service"), *self.service_arguments)
        self.addCleanup(self.service.stop)
        self.env = self.environment()

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LOOMSTEAD_")}
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(self.root, name.lower())
            os.makedirs(env[name], exist_ok=True)
        env["HOME"] = os.path.join(self.root, "home")
        os.makedirs(env["HOME"], exist_ok=True)
        env["QT_QPA_PLATFORM"] = "offscreen"
        env["LOOMSTEAD_FEEDBACK_URL"] = self.service.url
        env["LOOMSTEAD_ACCOUNT_URL"] = self.service.url
        env["LOOMSTEAD_CA_FILE"] = self.service.ca
        env["LOOMSTEAD_APP_KEY"] = APP_KEY
        env["LOOMSTEAD_INGEST_KEY"] = INGEST_KEY
        return env

    @property
    def outbox(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "FeedbackOutbox")

    def outbox_files(self):
        try:
            return sorted(os.listdir(self.outbox))
        except FileNotFoundError:
            return []

    def send(self, *arguments, env=None, timeout=120):
        completed = subprocess.run([SEND, *arguments], env=env or self.env, capture_output=True,
                                   text=True, timeout=timeout)
        outcome = Outcome(completed)
        self.assertNotIn(INGEST_KEY, outcome.stdout + outcome.stderr, "ingest key leaked")
        self.assertNotIn(APP_KEY, outcome.stdout + outcome.stderr, "app key leaked")
        return outcome

    def start_send(self, *arguments):
        return subprocess.Popen([SEND, *arguments], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def picture(self, name, width, height, kind="screen", quality=90):
        path = os.path.join(self.root, name)
        if not FIXTURE_IMAGE:
            self.skipTest("FEEDBACK_FIXTURE_IMAGE does not name the picture maker")
        subprocess.run([FIXTURE_IMAGE, path, str(width), str(height), kind, str(quality)],
                       check=True)
        return path

    def file(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def report_with(self, message):
        """The stored document of the one report carrying this message."""
        found = [r["document"] for r in self.service.reports()
                 if r["document"].get("message") == message]
        self.assertEqual(len(found), 1, "one report with the message " + message)
        return found[0]

    def report(self):
        reports = self.service.reports()
        self.assertEqual(len(reports), 1, "the service should hold exactly one report")
        return reports[0]["document"]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def huge_png(width, height, bits=1, colour_type=0):
    """A valid PNG, grey (colour type 0) or RGB (2), that is small on disk: width*height*4
    bytes once decoded to RGBA. Rows darken from top to bottom."""
    channels = 3 if colour_type == 2 else 1
    row_bytes = (width * channels * bits + 7) // 8
    packer = zlib.compressobj(9)
    parts = [packer.compress(b"\x00" + bytes([255 - y * 255 // height]) * row_bytes)
             for y in range(height)]
    parts.append(packer.flush())
    header = struct.pack(">IIBBBBB", width, height, bits, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", b"".join(parts)) + png_chunk(b"IEND", b""))


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None when there is none."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


def uploaded_bytes(entry):
    import base64
    if "body_base64" in entry:
        return base64.b64decode(entry["body_base64"])
    return entry["body"].encode("utf-8")
