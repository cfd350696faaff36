"""The local feedback service: header checks, idempotent reports, stored pictures and plans."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "feedback-service")

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def report_id():
    return str(uuid.uuid4()).upper()


def report_headers(key):
    return {"Content-Type": "application/json", "x-fb-key": "ingest", "Idempotency-Key": key}


UPLOAD_HEADERS = {"Content-Type": "image/jpeg", "X-App": "app", "X-Purpose": "debug",
                  "X-App-Version": "1.0 (1)"}
DIAGNOSTICS_HEADERS = {"Content-Type": "application/json", "X-App": "app",
                       "X-App-Version": "1.0 (1)", "X-Platform": "macos",
                       "X-Diag-Reason": "failure"}
STRUGGLE_HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer token"}


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="fb-service-")
        port_file = os.path.join(cls.folder, "port")
        cls.process = subprocess.Popen(
            ["/usr/bin/python3", SERVICE, "--dir", cls.folder, "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if cls.process.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise RuntimeError("the service did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            cls.port = int(f.read())
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.folder, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        if cls.process.poll() is None:
            cls.process.terminate()
            try:
                cls.process.wait(5)
            except subprocess.TimeoutExpired:
                cls.process.kill()
                cls.process.wait()
        shutil.rmtree(cls.folder, True)

    def call(self, method, path, body=b"", headers=None, host="127.0.0.1"):
        connection = http.client.HTTPSConnection(host, self.port, context=self.tls, timeout=20)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def post_json(self, path, value, headers):
        return self.call("POST", path, json.dumps(value).encode(), headers)

    def test_certificate_serves_both_local_names(self):
        for host in ("127.0.0.1", "localhost"):
            status, _ = self.call("GET", "/rewards?app=x", host=host)
            self.assertEqual(status, 200, host)

    def test_missing_or_wrong_headers_are_named(self):
        key = report_id()
        document = {"client_report_id": key}
        cases = [
            ("/report", document, report_headers(key), "x-fb-key", None, 401),
            ("/report", document, report_headers(key), "Idempotency-Key", None, 400),
            ("/report", document, report_headers(key), "Idempotency-Key", key.lower(), 400),
            ("/report", document, report_headers(key), "Idempotency-Key", report_id(), 400),
            ("/report", document, report_headers(key), "Content-Type", "text/plain", 400),
            ("/screenshot", None, UPLOAD_HEADERS, "X-App", None, 400),
            ("/screenshot", None, UPLOAD_HEADERS, "X-Purpose", "release", 400),
            ("/screenshot", None, UPLOAD_HEADERS, "X-App-Version", None, 400),
            ("/diagnostics", {}, DIAGNOSTICS_HEADERS, "X-Platform", "linux", 400),
            ("/diagnostics", {}, DIAGNOSTICS_HEADERS, "X-Diag-Reason", None, 400),
            ("/api/app/struggle", {"schema": "orvanti.struggle.v1"}, STRUGGLE_HEADERS,
             "Authorization", None, 401),
            ("/api/app/struggle", {"schema": "orvanti.struggle.v1"}, STRUGGLE_HEADERS,
             "Authorization", "Bearer ", 401),
        ]
        for path, value, headers, name, replacement, expected in cases:
            with self.subTest(path=path, header=name, value=replacement):
                sent = {k: v for k, v in headers.items() if k != name}
                if replacement is not None:
                    sent[name] = replacement
                body = b"\xff\xd8picture" if value is None else json.dumps(value).encode()
                status, answer = self.call("POST", path, body, sent)
                self.assertEqual(status, expected)
                self.assertTrue(json.loads(answer)["error"])

    def test_complete_requests_are_answered_as_the_library_expects(self):
        status, answer = self.post_json("/diagnostics", {"schema": "x"}, DIAGNOSTICS_HEADERS)
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(answer)["code"])
        status, answer = self.post_json("/api/app/struggle",
                                        {"schema": "orvanti.struggle.v1", "events": [{}, {}]},
                                        STRUGGLE_HEADERS)
        self.assertEqual((status, json.loads(answer)), (200, {"accepted": 2}))
        status, answer = self.call("GET", "/rewards?app=velloro")
        rewards = json.loads(answer)
        self.assertEqual(set(rewards), {"base_usd", "max_usd", "source", "copy"})
        self.assertEqual(set(rewards["copy"]),
                         {"settings_line", "sheet_line", "confirm_bug", "confirm_idea"})

    def test_repeated_idempotency_key_is_the_same_report(self):
        key = report_id()
        codes = []
        for message in ("first", "again"):
            status, answer = self.post_json("/report", {"client_report_id": key,
                                                        "message": message}, report_headers(key))
            self.assertEqual(status, 200)
            codes.append(json.loads(answer)["code"])
        self.assertEqual(codes[0], codes[1])
        self.assertRegex(codes[0], r"^FB-[A-Z0-9]{6}$")
        with open(os.path.join(self.folder, "reports", key + ".json")) as f:
            self.assertEqual(json.load(f)["document"]["message"], "first", "stored once")

    def test_uploaded_picture_is_served_back(self):
        picture = os.urandom(5000)
        status, answer = self.call("POST", "/screenshot", picture, UPLOAD_HEADERS)
        self.assertEqual(status, 201)
        ident = json.loads(answer)["id"]
        self.assertEqual(self.call("GET", "/screenshot/" + ident), (200, picture))
        self.assertEqual(self.call("GET", "/screenshot/../ca-key.pem")[0], 404)
        self.assertEqual(self.call("GET", "/screenshot/" + "0" * 24)[0], 404)

    def test_plans_match_their_body_and_run_out(self):
        marked, other = b"\xff\xd8marked", b"\xff\xd8other"
        plan = {"path": "/screenshot", "plans": [
            {"when_sha256": hashlib.sha256(marked).hexdigest(), "status": 500, "times": 2}]}
        self.assertEqual(self.post_json("/_control", plan, {})[0], 200)
        statuses = [self.call("POST", "/screenshot", body, UPLOAD_HEADERS)[0]
                    for body in (other, marked, marked, marked)]
        self.assertEqual(statuses, [201, 500, 500, 201])

    def test_closing_plan_gives_no_answer_and_is_recorded(self):
        self.post_json("/_control", {"path": "/rewards", "plans": [{"close": True}]}, {})
        with self.assertRaises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
            self.call("GET", "/rewards?app=closing")
        records = []
        for name in sorted(os.listdir(os.path.join(self.folder, "requests"))):
            with open(os.path.join(self.folder, "requests", name)) as f:
                records.append(json.load(f))
        closed = [r for r in records if r["query"].get("app") == ["closing"]]
        self.assertEqual([r["status"] for r in closed], [None])

    def test_streamed_and_trickled_answers(self):
        self.post_json("/_control", {"path": "/rewards", "plans": [
            {"status": 200, "stream_bytes": 300000},
            {"status": 200, "json": {"ok": 1}, "trickle": 0.05}]}, {})
        status, body = self.call("GET", "/rewards?app=stream")
        self.assertEqual((status, len(body)), (200, 300000), "the whole stream, ended by closing")
        started = time.monotonic()
        status, body = self.call("GET", "/rewards?app=trickle")
        self.assertEqual((status, json.loads(body)), (200, {"ok": 1}))
        self.assertGreaterEqual(time.monotonic() - started, 0.05 * (len(body) - 1),
                                "each byte waits its pause")

    def test_early_answer_comes_before_the_body_is_read(self):
        self.post_json("/_control", {"path": "/screenshot", "plans": [
            {"early": True, "when_min_bytes": 1000000, "status": 413, "linger": 0.5}]}, {})
        self.assertEqual(self.call("POST", "/screenshot", b"\xff" * 999999, UPLOAD_HEADERS)[0],
                         201, "a body under the declared size is read and handled")
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as raw:
            with self.tls.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"POST /screenshot HTTP/1.1\r\nHost: x\r\n"
                            b"Content-Length: 1000000\r\n\r\n" + b"\xff" * 1000)
                answer = tls.recv(65536)
                self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:40])
                tls.sendall(b"\xff" * 100000)  # still drained, not refused
                started = time.monotonic()
                while tls.recv(65536):
                    pass
                self.assertLess(time.monotonic() - started, 10, "closed after the quiet spell")


if __name__ == "__main__":
    unittest.main()
