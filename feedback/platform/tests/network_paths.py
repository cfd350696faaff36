"""The network session on the paths people have: a CONNECT proxy that is the only way to the
service, a host name whose first address swallows SYNs, a shaped uplink, and a real nginx that
refuses a large body and closes at once.

Each test builds its own network namespaces (unique names, removed however the test ends) and
runs the service, the proxy and the probe (one request through the session) inside them. Needs
root and iproute2; skipped otherwise.

  python3 network_paths.py            the tests (PROBE and SERVICE name the programs)
  python3 network_paths.py --proxy ADDRESS PORT_FILE   a CONNECT proxy (used by the tests)
"""

import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = os.environ.get("PROBE", "")
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin")
SERVICE = os.environ.get("SERVICE", "")
UPLOAD_HEADERS = ["Content-Type: image/jpeg", "X-App: app", "X-Purpose: debug",
                  "X-App-Version: 1.0 (1)"]

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for_file(path, process, what):
    deadline = time.monotonic() + 30
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.05)
    with open(path) as f:
        return int(f.read())


class Lab:
    """Namespaces, their hosts files and the processes inside them; all gone on close()."""

    def __init__(self):
        self.namespaces, self.processes = [], []
        self.work = tempfile.mkdtemp(prefix="fb-netpaths-")

    def namespace(self, hosts=None):
        name = "fbnp-%d-%s" % (os.getpid(), secrets.token_hex(3))
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")
        if hosts is not None:
            os.makedirs("/etc/netns/" + name, exist_ok=True)
            with open("/etc/netns/%s/hosts" % name, "w") as f:
                f.write(hosts)
        return name

    def ip(self, namespace, *args):
        run("ip", "-n", namespace, *args)

    def start(self, namespace, args, env=None):
        process = subprocess.Popen(["ip", "netns", "exec", namespace, *args],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=env, start_new_session=True)
        self.processes.append(process)
        return process

    def service(self, namespace, host, alt_names="DNS:localhost,IP:127.0.0.1,IP:::1"):
        folder = tempfile.mkdtemp(dir=self.work)
        port_file = os.path.join(folder, "port")
        process = self.start(namespace, ["/usr/bin/python3", SERVICE, "--dir", folder,
                                         "--host", host, "--port-file", port_file,
                                         "--alt-names", alt_names])
        return folder, wait_for_file(port_file, process, "the service")

    def proxy(self, namespace, host):
        port_file = os.path.join(tempfile.mkdtemp(dir=self.work), "port")
        process = self.start(namespace, ["/usr/bin/python3", os.path.abspath(__file__),
                                         "--proxy", host, port_file])
        return process, wait_for_file(port_file, process, "the proxy")

    def probe(self, namespace, method, url, ca_folder, env=None, *options):
        environment = {k: v for k, v in os.environ.items()
                       if k.lower() not in ("https_proxy", "http_proxy", "all_proxy", "no_proxy")}
        environment["LOOMSTEAD_CA_FILE"] = os.path.join(ca_folder, "ca.pem")
        environment.update(env or {})
        answer = subprocess.run(["ip", "netns", "exec", namespace, PROBE, method, url, *options],
                                capture_output=True, env=environment, timeout=120)
        if answer.returncode != 0:
            raise AssertionError("the probe failed: " + answer.stderr.decode(errors="replace"))
        return json.loads(answer.stdout)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        for name in self.namespaces:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
            shutil.rmtree("/etc/netns/" + name, True)
        shutil.rmtree(self.work, True)


def records(folder):
    found = []
    for name in sorted(os.listdir(os.path.join(folder, "requests"))):
        with open(os.path.join(folder, "requests", name)) as f:
            found.append(json.load(f))
    return found


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("tc"),
                     "needs root, ip and tc for network namespaces")
class NetworkPaths(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def linked_pair(self, client_hosts):
        """A client namespace and a service namespace joined by a veth pair."""
        client = self.lab.namespace(client_hosts)
        server = self.lab.namespace()
        self.lab.ip(client, "link", "add", "va", "type", "veth", "peer", "name", "vb",
                    "netns", server)
        self.lab.ip(client, "addr", "add", "198.51.100.1/24", "dev", "va")
        self.lab.ip(server, "addr", "add", "198.51.100.2/24", "dev", "vb")
        self.lab.ip(client, "link", "set", "va", "up")
        self.lab.ip(server, "link", "set", "vb", "up")
        return client, server

    def test_the_proxy_in_the_environment_is_the_way_to_the_service(self):
        client, server = self.linked_pair("127.0.0.1 localhost\n::1 localhost\n")
        # The service listens on the server's own loopback: only the proxy beside it reaches it.
        folder, port = self.lab.service(server, "127.0.0.1")
        proxy, proxy_port = self.lab.proxy(server, "198.51.100.2")
        proxy_url = "http://198.51.100.2:%d" % proxy_port
        url = "https://localhost:%d/rewards?app=proxied" % port
        cases = [
            ({"https_proxy": proxy_url}, True),
            ({"HTTPS_PROXY": proxy_url}, True),
            ({"all_proxy": proxy_url}, True),
            ({"ALL_PROXY": proxy_url}, True),
            ({"https_proxy": proxy_url, "no_proxy": "localhost"}, False),
            ({"HTTPS_PROXY": proxy_url, "NO_PROXY": "example.test,localhost"}, False),
            ({}, False),
        ]
        for env, through in cases:
            with self.subTest(env=env):
                answer = self.lab.probe(client, "GET", url, folder, env, "--timeout-ms", "5000",
                                        "--header", "x-fb-key: ingest-secret")
                if through:
                    self.assertEqual((answer["status"], answer["error"]), (200, None))
                    line = proxy.stdout.readline().decode()
                    # The key goes to the service inside the tunnel, never to the proxy.
                    self.assertEqual(line.strip(), "CONNECT localhost:%d" % port)
                else:
                    self.assertEqual(answer["status"], 0)
                    self.assertIn("could not connect", answer["error"])
        self.assertEqual(len(records(folder)), 4)

    def dead_first_address(self, dead, live_too=True):
        # The live address shares as many leading bits with the client's as the dead one, so
        # the resolver keeps the hosts file's order and the dead one is tried first.
        hosts = "%s feedback.test\n" % dead + ("198.51.100.2 feedback.test\n" if live_too else "")
        client, server = self.linked_pair(hosts)
        self.lab.ip(client, "-6", "addr", "add", "2001:db8::1/64", "dev", "va", "nodad")
        # Frames for the dead address go to a hardware address nobody has: the peer drops them.
        self.lab.ip(client, "neigh", "replace", dead, "lladdr", "02:00:00:00:00:03", "dev", "va",
                    "nud", "permanent")
        folder, port = self.lab.service(server, "198.51.100.2", "DNS:feedback.test")
        return client, folder, port

    def test_a_dead_first_address_costs_a_few_seconds(self):
        for dead in ("198.51.100.3", "2001:db8::3"):
            with self.subTest(dead=dead):
                client, folder, port = self.dead_first_address(dead)
                # The rewards fetch's own limits.
                answer = self.lab.probe(client, "GET",
                                        "https://feedback.test:%d/rewards?app=x" % port, folder,
                                        None, "--timeout-ms", "8000", "--deadline-ms", "30000")
                self.assertEqual((answer["status"], answer["error"]), (200, None))
                self.assertLess(answer["ms"], 6000)

    def test_no_address_answering_is_could_not_connect(self):
        client, folder, port = self.dead_first_address("198.51.100.3", live_too=False)
        answer = self.lab.probe(client, "POST", "https://feedback.test:%d/report" % port, folder,
                                None, "--body-bytes", "10", "--timeout-ms", "3000")
        self.assertEqual(answer["status"], 0)
        self.assertIn("could not connect", answer["error"])
        self.assertNotIn("stopped answering", answer["error"])

    def test_a_slow_uplink_is_judged_by_what_moves_on_the_wire(self):
        # (uplink rate, body, arrives): 32 KB/s takes 10 s for 320 KB, far past the 4 s
        # deadline and with seconds queued in the kernel after the last hand-off; 500 B/s is
        # below the floor, so the deadline holds.
        cases = [("256kbit", 320 * 1024, True), ("4kbit", 64 * 1024, False)]
        for rate, size, arrives in cases:
            with self.subTest(rate=rate):
                client, server = self.linked_pair("198.51.100.2 feedback.test\n")
                subprocess.run(["ip", "netns", "exec", client, "tc", "qdisc", "add", "dev", "va",
                                "root", "tbf", "rate", rate, "burst", "4kb", "latency", "4s"],
                               check=True)
                folder, port = self.lab.service(server, "198.51.100.2", "DNS:feedback.test")
                options = ["--body-bytes", str(size), "--timeout-ms", "2000",
                           "--deadline-ms", "4000"]
                for header in UPLOAD_HEADERS:
                    options += ["--header", header]
                answer = self.lab.probe(client, "POST",
                                        "https://feedback.test:%d/screenshot" % port, folder,
                                        None, *options)
                if arrives:
                    self.assertEqual((answer["status"], answer["error"]), (201, None))
                    self.assertEqual([r["body_bytes"] for r in records(folder)], [size])
                else:
                    self.assertEqual(answer["status"], 0)
                    self.assertIsNotNone(answer["error"])

    def test_an_early_answer_on_a_slow_uplink_is_seen_at_once(self):
        # The service answers 413 to the headers and drains the body for a quiet second, as a
        # front-end server does; the 1 MB body would take 32 s at this rate.
        client, server = self.linked_pair("198.51.100.2 feedback.test\n")
        subprocess.run(["ip", "netns", "exec", client, "tc", "qdisc", "add", "dev", "va", "root",
                        "tbf", "rate", "256kbit", "burst", "4kb", "latency", "4s"], check=True)
        folder, port = self.lab.service(server, "198.51.100.2", "DNS:feedback.test")
        options = ["--body-bytes", str(1024 * 1024), "--timeout-ms", "45000"]
        for header in UPLOAD_HEADERS:
            options += ["--header", header]
        control = self.lab.probe(client, "POST", "https://feedback.test:%d/_control" % port,
                                 folder, None, "--header", "Content-Type: application/json",
                                 "--body-json", json.dumps({"path": "/screenshot", "plans": [
                                     {"early": True, "status": 413, "linger": 1}]}))
        self.assertEqual(control["status"], 200)
        answer = self.lab.probe(client, "POST", "https://feedback.test:%d/screenshot" % port,
                                folder, None, *options)
        self.assertEqual((answer["status"], answer["error"]), (413, None))
        self.assertLess(answer["ms"], 10000, "the answer is read while the body goes out")
        self.assertEqual([r["status"] for r in records(folder)], [413])

    @unittest.skipUnless(NGINX, "needs nginx (Debian's nginx-light)")
    def test_an_early_413_from_nginx_closing_at_once_is_seen(self):
        # nginx refuses the 8 MB body on its headers and, with lingering_close off, closes with
        # most of the body unread (a reset), while the shaped uplink still holds it.
        client, server = self.linked_pair("198.51.100.2 feedback.test\n")
        subprocess.run(["ip", "netns", "exec", client, "tc", "qdisc", "add", "dev", "va", "root",
                        "tbf", "rate", "1mbit", "burst", "8kb", "latency", "4s"], check=True)
        folder, _ = self.lab.service(server, "198.51.100.2", "DNS:feedback.test")
        root = tempfile.mkdtemp(dir=self.lab.work)
        with open(os.path.join(root, "nginx.conf"), "w") as f:
            f.write(NGINX_CONFIG.format(root=root, folder=folder))
        self.lab.start(server, [NGINX, "-p", root, "-c", os.path.join(root, "nginx.conf"), "-e",
                                os.path.join(root, "error.log"), "-g",
                                "daemon off; pid %s/nginx.pid;" % root])
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(root, "nginx.pid")):
            self.assertLess(time.monotonic(), deadline, "nginx did not start")
            time.sleep(0.05)
        options = ["--body-bytes", str(8 * 1024 * 1024), "--timeout-ms", "20000"]
        for header in UPLOAD_HEADERS:
            options += ["--header", header]
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                answer = self.lab.probe(client, "POST", "https://feedback.test:8443/screenshot",
                                        folder, None, *options)
                self.assertEqual((answer["status"], answer["error"]), (413, None))
        log = os.path.join(root, "access.log")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(statuses(log)) < 3:
            time.sleep(0.05)
        time.sleep(0.5)  # long enough for a body sent again to be logged too
        self.assertEqual(statuses(log), ["413"] * 3, "each body is sent once")


def statuses(log):
    try:
        with open(log) as f:
            return [line.split()[0] for line in f if line.strip()]
    except FileNotFoundError:
        return []


NGINX_CONFIG = """
user root;
worker_processes 1;
events {{ worker_connections 16; }}
http {{
    log_format statuses '$status $request_length';
    access_log {root}/access.log statuses;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    client_max_body_size 512k;
    lingering_close off;
    keepalive_timeout 0;
    server {{
        listen 198.51.100.2:8443 ssl rcvbuf=4k;
        ssl_certificate {folder}/server.pem;
        ssl_certificate_key {folder}/server-key.pem;
        location / {{ return 201 '{{"id": "nginx"}}'; }}
    }}
}}
"""


# ---------------------------------------------------------------- the proxy

def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 60)
        if not readable:
            return
        for source in readable:
            data = source.recv(65536)
            if not data:
                return
            (b if source is a else a).sendall(data)


def serve_proxy_client(client):
    with client:
        client.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 8192:
            data = client.recv(4096)
            if not data:
                return
            head += data
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) != 3 or words[0] != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = words[1].decode()
        leaked = b"x-fb-key" in head.lower()
        print("CONNECT " + target + (" with the key" if leaked else ""), flush=True)
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            client.settimeout(None)
            upstream.settimeout(None)
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            try:
                relay(client, upstream)
            except OSError:
                pass


def run_proxy(address, port_file):
    listener = socket.create_server((address, 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve_proxy_client, args=(client,), daemon=True).start()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--proxy":
        run_proxy(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
