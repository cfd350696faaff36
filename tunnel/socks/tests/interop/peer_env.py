"""A real WireGuard peer in a network namespace, for running `tunnel` against it.

    namespace <tag>-c (client)                      namespace <tag>-p (peer)
    +-------------------------------+              +-----------------------------------+
    | tunnel  SOCKS5 127.0.0.1:port |   veth pair  | wireguard-go  udp 172.31.0.2:51820|
    | curl, probes                  |--------------| wg device 10.77.0.1/24            |
    | veth 172.31.0.1/30            |              |   http :8080, tcp :9000 :9001     |
    +-------------------------------+              |   dnsmasq :53 (web.test)          |
                                                   | 10.77.9.0/24 blackholed (silent)  |
                                                   +-----------------------------------+

The tunnel's own address is 10.77.0.2. Everything the environment starts runs inside its two
namespaces; close() ends those processes by id and deletes the namespaces.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PEER_UDP = "172.31.0.2"
CLIENT_UDP = "172.31.0.1"
PEER_ADDR = "10.77.0.1"
TUNNEL_ADDR = "10.77.0.2"
SILENT_ADDR = "10.77.9.9"
HTTP_PORT = 8080
COLLECT_PORT = 9000
SPEAK_PORT = 9001
WG_PORT = 51820
NAME = "web.test"


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def require_root_and_tools(tools):
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces, wireguard-go)")
        sys.exit(77)
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        sys.exit(77)


def genkey():
    private = run("wg", "genkey").stdout.strip()
    public = run("wg", "pubkey", input=private + "\n").stdout.strip()
    return private, public


class PeerEnv:
    def __init__(self, tag):
        # Interface names are global to /var/run/wireguard and limited to 15 characters.
        self.tag = f"{tag}{os.getpid() % 100000}"
        self.client_ns = f"{self.tag}-c"
        self.peer_ns = f"{self.tag}-p"
        self.wg_if = f"wg{self.tag}"[:15]
        self.dir = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.procs = []
        self.client_key, self.client_pub = genkey()
        self.peer_key, self.peer_pub = genkey()

    # --- set-up ---

    def open(self, data_files=()):
        for ns in (self.client_ns, self.peer_ns):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", "vc" + self.tag, "netns", self.client_ns, "type", "veth",
            "peer", "name", "vp" + self.tag, "netns", self.peer_ns)
        run("ip", "-n", self.client_ns, "addr", "add", CLIENT_UDP + "/30", "dev", "vc" + self.tag)
        run("ip", "-n", self.peer_ns, "addr", "add", PEER_UDP + "/30", "dev", "vp" + self.tag)
        run("ip", "-n", self.client_ns, "link", "set", "vc" + self.tag, "up")
        run("ip", "-n", self.peer_ns, "link", "set", "vp" + self.tag, "up")
        self._start_wireguard()
        self._start_dnsmasq()
        self._start_servers()
        return self

    def _spawn(self, ns, args, log, env=None):
        out = open(os.path.join(self.dir, log), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + args, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return p

    def _wait_for(self, what, check, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            if check():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} did not come up; logs in {self.dir}")

    def _start_wireguard(self):
        self._spawn(self.peer_ns, ["wireguard-go", "-f", self.wg_if], "wireguard-go.log")
        sock = f"/var/run/wireguard/{self.wg_if}.sock"
        self._wait_for("wireguard-go", lambda: os.path.exists(sock))
        key_file = os.path.join(self.dir, "peer.key")
        with open(key_file, "w") as f:
            f.write(self.peer_key + "\n")
        self.peer_exec("wg", "set", self.wg_if, "private-key", key_file, "listen-port", str(WG_PORT),
                       "peer", self.client_pub, "allowed-ips", TUNNEL_ADDR + "/32")
        run("ip", "-n", self.peer_ns, "addr", "add", PEER_ADDR + "/24", "dev", self.wg_if)
        run("ip", "-n", self.peer_ns, "link", "set", self.wg_if, "up")
        # Packets to this range vanish without an answer: a destination that never answers.
        run("ip", "-n", self.peer_ns, "route", "add", "blackhole", "10.77.9.0/24")

    def _start_dnsmasq(self):
        self._spawn(self.peer_ns, [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--bind-interfaces", f"--listen-address={PEER_ADDR}", f"--address=/{NAME}/{PEER_ADDR}",
            f"--pid-file={self.dir}/dnsmasq.pid", "--user=root", "--log-facility=-",
            "--log-queries"], "dnsmasq.log")

    def dns_queries(self):
        with open(os.path.join(self.dir, "dnsmasq.log")) as f:
            return [line for line in f if "query[" in line]

    def _start_servers(self):
        self._spawn(self.peer_ns, [sys.executable, os.path.join(HERE, "peer_server.py"), PEER_ADDR,
                                   self.dir], "server.log")
        self._wait_for("peer servers", lambda: os.path.exists(os.path.join(self.dir, "ready")))

    def peer_exec(self, *args):
        return run("ip", "netns", "exec", self.peer_ns, *args)

    def client_exec(self, *args, **kw):
        return run("ip", "netns", "exec", self.client_ns, *args, **kw)

    def up_request(self, name="t", request_id=1, wait_ms=8000):
        return {"id": request_id, "op": "up", "name": name, "privateKey": self.client_key,
                "address": TUNNEL_ADDR + "/32", "dns": PEER_ADDR,
                "peerPublicKey": self.peer_pub, "endpoint": f"{PEER_UDP}:{WG_PORT}",
                "waitMs": wait_ms}

    def start_tunnel(self, binary, impairment=None):
        env = dict(os.environ)
        env.pop("TUNNEL_PATH_IMPAIRMENT", None)
        if impairment:
            env["TUNNEL_PATH_IMPAIRMENT"] = impairment
        p = subprocess.Popen(["ip", "netns", "exec", self.client_ns, binary],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.dir, "tunnel.err"), "a"), text=True,
                             env=env, bufsize=1)
        self.procs.append(p)
        return TunnelProcess(p)

    # --- tear-down ---

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.stdin and p.stdin.close()
                except OSError:
                    pass
        # Everything left in our namespaces was started by this environment.
        for ns in (self.client_ns, self.peer_ns):
            pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                if int(pid) == os.getpid():
                    continue
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (self.client_ns, self.peer_ns):
            run("ip", "netns", "del", ns, check=False)
        for leftover in (f"/var/run/wireguard/{self.wg_if}.sock",):
            if os.path.exists(leftover):
                os.unlink(leftover)
        if os.environ.get("KEEP_PEER_ENV"):
            print(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TunnelProcess:
    """`tunnel` driven over its JSON lines."""

    def __init__(self, proc):
        self.proc = proc
        self.next_id = 100

    def request(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("tunnel ended without a reply")
            reply = json.loads(line)
            if reply.get("id") == obj.get("id"):
                return reply

    def up(self, env, name="t"):
        reply = self.request(env.up_request(name))
        if not reply.get("ok"):
            raise RuntimeError(f"up failed: {reply}")
        return reply["status"]["port"]

    def status(self):
        self.next_id += 1
        return self.request({"id": self.next_id, "op": "status"})

    def conns(self, name="t"):
        return self.status()["tunnels"][name]["conns"]

    def pid(self):
        self.next_id += 1
        return self.request({"id": self.next_id, "op": "hello"})["pid"]

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=10)


def enter_namespace(ns):
    """Moves the calling thread (and every thread and process it starts later) into ns."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def clean_up_on_signals():
    """Turns SIGTERM, SIGINT and SIGHUP into SystemExit so that `finally` blocks tear down."""
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)
