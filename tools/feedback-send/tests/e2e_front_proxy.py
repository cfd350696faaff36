"""Delivery through a real nginx in front of the service: HTTPS ends at nginx, which refuses a
body over its client_max_body_size with 413 as soon as the headers are in (then lingers on the
connection, discarding the rest) and proxies everything else to the local service.

Run directly (CTest does): exits 77 when nginx is not installed.
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import EndToEnd, jpeg_size, uploaded_bytes

NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin")
# The smaller copy is at most 500000 bytes; the first copy of a noisy picture is well over.
BODY_LIMIT = 512000
# nginx's small receive buffer keeps most of the body in the client when the 413 is written,
# as on a real uplink; on loopback the whole body would otherwise sit in the kernel at once.
RECEIVE_BUFFER = "16k"
SENDS = 5

CONFIG = """
{user}
worker_processes 1;
error_log {root}/error.log info;
events {{ worker_connections 64; }}
http {{
    log_format uploads '$request_method $uri $status $content_length';
    access_log {root}/access.log uploads;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    client_max_body_size {limit};
    server {{
        listen 127.0.0.1:{port} ssl rcvbuf={receive_buffer};
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        location / {{
            proxy_pass https://127.0.0.1:{upstream};
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate {ca};
            proxy_ssl_name localhost;
            proxy_set_header Host $http_host;
        }}
    }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """A private nginx: its own prefix, configuration, pid file and logs, in the foreground."""

    def __init__(self, root, service):
        self.root = root
        user = "user %s;" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
        self.process = None
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(root, "nginx.conf"), "w") as f:
                f.write(CONFIG.format(
                    user=user, root=root, limit=BODY_LIMIT, receive_buffer=RECEIVE_BUFFER,
                    port=self.port, upstream=service.port, ca=service.ca,
                    certificate=os.path.join(service.folder, "server.pem"),
                    key=os.path.join(service.folder, "server-key.pem")))
            with open(os.path.join(root, "stderr.log"), "ab") as log:
                self.process = subprocess.Popen(
                    [NGINX, "-p", root, "-c", os.path.join(root, "nginx.conf"), "-e",
                     os.path.join(root, "error.log"), "-g",
                     "daemon off; pid %s/nginx.pid;" % root],
                    stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
            if self.listening():
                return
            self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def listening(self):
        deadline = time.monotonic() + 10
        while self.process.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        # Workers share the master's session; none may outlive the test.
        if self.process is not None:
            try:
                os.killpg(self.process.pid, 9)
            except ProcessLookupError:
                pass

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log"), errors="replace") as f:
                return f.read()[-4000:]
        except FileNotFoundError:
            return ""

    def uploads(self):
        """(method, path, status, declared length) of every request nginx logged."""
        try:
            with open(os.path.join(self.root, "access.log")) as f:
                return [tuple(line.split()) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class BehindNginx(EndToEnd):
    def setUp(self):
        super().setUp()
        folder = tempfile.mkdtemp(prefix="fb-nginx-", dir=self.root)
        self.nginx = Nginx(folder, self.service)
        self.addCleanup(self.nginx.stop)
        url = "https://127.0.0.1:%d" % self.nginx.port
        self.env["LOOMSTEAD_FEEDBACK_URL"] = url
        self.env["LOOMSTEAD_ACCOUNT_URL"] = url

    def test_an_early_413_brings_the_smaller_copy(self):
        picture = self.picture("wide.png", 3000, 2000, "noise")
        for attempt in range(SENDS):
            message = "big %d" % attempt
            with self.subTest(attempt=attempt):
                before = len(self.nginx.uploads())
                outcome = self.send("--intent", "bug", "--message", message,
                                    "--picture", picture)
                self.assertEqual(outcome.code, 0, outcome)
                # Logged once the connection is done with, lingering included.
                self.wait_for_log(before + 3)
                logged = sorted((method, path, status) for method, path, status, _ in
                                self.nginx.uploads()[before:])
                self.assertEqual(logged, [("POST", "/report", "200"),
                                          ("POST", "/screenshot", "201"),
                                          ("POST", "/screenshot", "413")],
                                 "one refusal, then the copy: " + self.nginx.error_log())
                document = self.report_with(message)
                self.assertTrue(document["screenshot_url"], document)
                self.assertNotIn("screenshot_upload", document["bundle"])
                self.assertIsNone(outcome.json["screenshot_note"])

        refused = [int(length) for _, path, status, length in self.nginx.uploads()
                   if status == "413"]
        self.assertTrue(all(length > BODY_LIMIT for length in refused), refused)
        stored = [uploaded_bytes(e) for e in self.service.requests("/screenshot")]
        self.assertEqual(len(stored), SENDS, "only the smaller copies reach the service")
        for small in stored:
            self.assertLessEqual(len(small), BODY_LIMIT)
            self.assertLessEqual(max(jpeg_size(small)), 800, "the copy has half the edge limit")

    def wait_for_log(self, lines):
        deadline = time.monotonic() + 30
        while len(self.nginx.uploads()) < lines and time.monotonic() < deadline:
            time.sleep(0.05)


if __name__ == "__main__":
    if not NGINX:
        print("skipped: nginx is not installed (Debian's nginx-light)")
        sys.exit(77)
    unittest.main(verbosity=2)
