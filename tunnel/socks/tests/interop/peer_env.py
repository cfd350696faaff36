"""A real WireGuard peer in a network namespace, for running `tunnel` against it.

    namespace <tag>-c (client)                      namespace <tag>-p (peer)
    +-------------------------------+              +-----------------------------------+
    | tunnel  SOCKS5 127.0.0.1:port |   veth pair  | wireguard-go  udp 172.31.0.2:51820|
    | curl, probes                  |--------------| wg device 10.77.0.1/24            |
    | veth 172.31.0.1/30            |              |   http :8080, tcp :9000 :9001     |
    +-------------------------------+              |   dnsmasq :53 (web.test)          |
                                                   | 10.77.9.0/24 blackholed (silent)  |
                                                   +-----------------------------------+

The tunnel's own address is 10.77.0.2. With own_peer (the path of tools/tunnel-peer), our own
WireGuard device on a TUN device takes wireguard-go's place in the peer namespace, with the
same keys, addresses and services. open_own_peer() adds a third namespace <tag>-o with that
peer beside wireguard-go, reached from the client over its own veth pair:

    namespace <tag>-c: veth 172.31.3.1/30 ---------- namespace <tag>-o: veth 172.31.3.2/30
                                                      tunnel-peer udp :51820, 10.77.0.1/24
                                                      http, tcp and dnsmasq as above

Everything the environment starts runs inside its namespaces; close() ends those processes by
id and deletes the namespaces.
"""

import base64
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
OWN_CLIENT_UDP = "172.31.3.1"
OWN_PEER_UDP = "172.31.3.2"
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


def key_hex(key):
    """A WireGuard key as the configuration protocol writes it."""
    return base64.b64decode(key).hex()


class PeerEnv:
    def __init__(self, tag, own_peer=None, own_peer_args=()):
        # Interface names are global to /var/run/wireguard and limited to 15 characters.
        self.tag = f"{tag}{os.getpid() % 100000}"
        self.client_ns = f"{self.tag}-c"
        self.peer_ns = f"{self.tag}-p"
        self.own_ns = f"{self.tag}-o"
        self.own_peer = own_peer
        self.own_peer_args = list(own_peer_args)
        self.own_peer_proc = None
        self.namespaces = [self.client_ns, self.peer_ns]
        self.wg_if = f"wg{self.tag}"[:15]
        self.dir = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.procs = []
        self.client_key, self.client_pub = genkey()
        self.peer_key, self.peer_pub = genkey()

    # --- set-up ---

    def open(self, data_files=()):
        for ns in (self.client_ns, self.peer_ns):
            self._add_namespace(ns)
        self._link(self.peer_ns, "vc" + self.tag, CLIENT_UDP, "vp" + self.tag, PEER_UDP)
        if self.own_peer:
            self.own_peer_proc = self._start_own_peer(self.peer_ns, self.own_peer)
        else:
            self._start_wireguard()
        self._start_dnsmasq(self.peer_ns, self.dir)
        self._start_servers(self.peer_ns, self.dir)
        return self

    def open_own_peer(self, binary):
        """Our own peer in a third namespace beside wireguard-go's; answers at OWN_PEER_UDP."""
        self._add_namespace(self.own_ns)
        self._link(self.own_ns, "vd" + self.tag, OWN_CLIENT_UDP, "vo" + self.tag, OWN_PEER_UDP)
        own_dir = os.path.join(self.dir, "own")
        os.makedirs(own_dir)
        os.symlink(os.path.join(self.dir, "files"), os.path.join(own_dir, "files"))
        self.own_peer_proc = self._start_own_peer(self.own_ns, binary)
        self._start_dnsmasq(self.own_ns, own_dir)
        self._start_servers(self.own_ns, own_dir)

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        if ns not in self.namespaces:
            self.namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")

    def _link(self, peer_ns, client_if, client_addr, peer_if, peer_addr):
        run("ip", "link", "add", client_if, "netns", self.client_ns, "type", "veth",
            "peer", "name", peer_if, "netns", peer_ns)
        run("ip", "-n", self.client_ns, "addr", "add", client_addr + "/30", "dev", client_if)
        run("ip", "-n", peer_ns, "addr", "add", peer_addr + "/30", "dev", peer_if)
        run("ip", "-n", self.client_ns, "link", "set", client_if, "up")
        run("ip", "-n", peer_ns, "link", "set", peer_if, "up")

    def _spawn(self, ns, args, log, env=None, stdin=subprocess.DEVNULL):
        out = open(os.path.join(self.dir, log), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + args, stdin=stdin,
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

    def _start_own_peer(self, ns, binary):
        """tools/tunnel-peer on TUN device wo<tag>; its configuration goes in on standard input."""
        log = f"tunnel-peer-{ns}.log"
        p = self._spawn(ns, [binary, "--tun", f"wo{self.tag}"[:15], "--address",
                             PEER_ADDR + "/24", "--mtu", "1420", "--config", "-",
                             *self.own_peer_args], log,
                        stdin=subprocess.PIPE)
        config = (f"private_key={key_hex(self.peer_key)}\nlisten_port={WG_PORT}\n"
                  f"public_key={key_hex(self.client_pub)}\nallowed_ip={TUNNEL_ADDR}/32\n")
        p.stdin.write(config.encode())
        p.stdin.close()

        def up():
            if p.poll() is not None:
                raise RuntimeError(f"tunnel-peer exited {p.returncode}; log in {self.dir}")
            with open(os.path.join(self.dir, log)) as f:
                return "up on" in f.read()
        self._wait_for("tunnel-peer", up)
        run("ip", "-n", ns, "route", "add", "blackhole", "10.77.9.0/24")
        return p

    def _start_dnsmasq(self, ns, directory):
        self._spawn(ns, [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--bind-interfaces", f"--listen-address={PEER_ADDR}", f"--address=/{NAME}/{PEER_ADDR}",
            f"--pid-file={directory}/dnsmasq.pid", "--user=root", "--log-facility=-",
            "--log-queries"], os.path.relpath(os.path.join(directory, "dnsmasq.log"), self.dir))

    def dns_queries(self):
        with open(os.path.join(self.dir, "dnsmasq.log")) as f:
            return [line for line in f if "query[" in line]

    def _start_servers(self, ns, directory):
        self._spawn(ns, [sys.executable, os.path.join(HERE, "peer_server.py"), PEER_ADDR,
                         directory], os.path.relpath(os.path.join(directory, "server.log"),
                                                     self.dir))
        self._wait_for("peer servers", lambda: os.path.exists(os.path.join(directory, "ready")))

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
        for ns in self.namespaces:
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
        for ns in self.namespaces:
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
