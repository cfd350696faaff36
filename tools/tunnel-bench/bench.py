#!/usr/bin/env python3
"""Throughput, CPU and memory of `tunnel` against the kernel baseline, on one machine, one run.

usage: bench.py TUNNEL_BINARY

Ours: curl through `tunnel`'s SOCKS5 port (user-space TCP + WireGuard).
Baseline: wireguard-go with a TUN device in the client namespace and the kernel's TCP, curl
fetching the same file from the same peer. Both talk to the peer of
tunnel/socks/tests/interop/peer_env.py, over the plain veth link and over a link with added
delay (a vde2 switch and wirefilter between two tap devices; the kernel here has no netem).

    client namespace                                       peer namespace
    tunnel (10.77.0.2) ----- veth 172.31.0.1/.2 ----------- wireguard-go 10.77.0.1
    wireguard-go TUN (10.77.0.3)                            http :8080
           `------------ tap 172.31.1.1 -- vde_switch ~~ wirefilter -d -- tap 172.31.1.2
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tunnel", "socks", "tests", "interop"))
import peer_env  # noqa: E402
from peer_env import NAME, PEER_ADDR, HTTP_PORT, COLLECT_PORT, WG_PORT  # noqa: E402

FILE_SIZE = 512 << 20
BASELINE_ADDR = "10.77.0.3"
DELAY_CLIENT = "172.31.1.1"
DELAY_PEER = "172.31.1.2"
ONE_WAY_DELAY_MS = 20
# A transfer slower than this is cut off; its rate is then measured over the time it ran.
TRANSFER_SECONDS_MOST = 120


def log(text):
    print(text, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, binary):
        self.binary = binary
        self.env = peer_env.PeerEnv("tb")
        self.baseline_key, self.baseline_pub = peer_env.genkey()
        self.baseline_if = f"wb{self.env.tag}"[:15]

    # --- set-up beyond the interop environment ---

    def open(self):
        env = self.env
        env.open()
        env.peer_exec("wg", "set", env.wg_if, "peer", self.baseline_pub, "allowed-ips",
                      BASELINE_ADDR + "/32")
        with open(os.path.join(env.dir, "files", "big"), "wb") as f:
            for _ in range(FILE_SIZE >> 22):
                f.write(os.urandom(1 << 22))
        self.upload_file = os.path.join(env.dir, "upload")
        os.link(os.path.join(env.dir, "files", "big"), self.upload_file)
        self._delayed_link()
        peer_env.enter_namespace(env.client_ns)
        self._baseline_device()

    def _delayed_link(self):
        env = self.env
        sock = os.path.join(env.dir, "vde")
        tap_c, tap_p = "tc" + env.tag, "tp" + env.tag
        env.client_exec("vde_switch", "--daemon", "--hub", "--tap", tap_c, "--sock", sock,
                        "--pidfile", os.path.join(env.dir, "vde.pid"))
        log_file = os.path.join(env.dir, "wirefilter.log")
        subprocess.run(["ip", "netns", "exec", env.peer_ns, "setsid", "-f", "sh", "-c",
                        f"sleep infinity | wirefilter -v {sock}:tap://{tap_p} "
                        f"-d {ONE_WAY_DELAY_MS}"],
                       stdin=subprocess.DEVNULL, stdout=open(log_file, "w"),
                       stderr=subprocess.STDOUT, check=True)
        end = time.time() + 10
        while subprocess.run(["ip", "-n", env.peer_ns, "link", "show", tap_p],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            if time.time() > end:
                raise RuntimeError("wirefilter's tap device did not appear")
            time.sleep(0.05)
        peer_env.run("ip", "-n", env.client_ns, "addr", "add", DELAY_CLIENT + "/30", "dev", tap_c)
        peer_env.run("ip", "-n", env.peer_ns, "addr", "add", DELAY_PEER + "/30", "dev", tap_p)
        peer_env.run("ip", "-n", env.client_ns, "link", "set", tap_c, "up")
        peer_env.run("ip", "-n", env.peer_ns, "link", "set", tap_p, "up")

    def _baseline_device(self):
        env = self.env
        p = subprocess.Popen(["wireguard-go", "-f", self.baseline_if], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env.procs.append(p)
        sock = f"/var/run/wireguard/{self.baseline_if}.sock"
        end = time.time() + 10
        while not os.path.exists(sock):
            if time.time() > end:
                raise RuntimeError("baseline wireguard-go did not start")
            time.sleep(0.05)
        key_file = os.path.join(env.dir, "baseline.key")
        with open(key_file, "w") as f:
            f.write(self.baseline_key + "\n")
        peer_env.run("wg", "set", self.baseline_if, "private-key", key_file, "peer", env.peer_pub,
                     "endpoint", f"{peer_env.PEER_UDP}:{WG_PORT}", "allowed-ips",
                     PEER_ADDR + "/32", "persistent-keepalive", "25")
        peer_env.run("ip", "addr", "add", BASELINE_ADDR + "/32", "dev", self.baseline_if)
        peer_env.run("ip", "link", "set", self.baseline_if, "mtu", "1420", "up")
        peer_env.run("ip", "route", "add", PEER_ADDR + "/32", "dev", self.baseline_if)

    def baseline_endpoint(self, host):
        peer_env.run("wg", "set", self.baseline_if, "peer", self.env.peer_pub, "endpoint",
                     f"{host}:{WG_PORT}")

    def close(self):
        sock = f"/var/run/wireguard/{self.baseline_if}.sock"
        self.env.close()
        if os.path.exists(sock):
            os.unlink(sock)

    # --- measurements ---

    def round_trip_ms(self, host):
        """TCP connect to a closed port: the RST comes back after one round trip."""
        samples = []
        for _ in range(7):
            s = socket.socket()
            start = time.perf_counter()
            try:
                s.connect((host, 9))
            except OSError:
                pass
            samples.append((time.perf_counter() - start) * 1000)
            s.close()
        return statistics.median(samples)

    def transfer(self, socks_port, direction):
        """Bytes per second of one curl transfer, through SOCKS when socks_port is given."""
        via = ["--socks5-hostname", f"127.0.0.1:{socks_port}"] if socks_port else []
        host = NAME if socks_port else PEER_ADDR
        if direction == "down":
            args = ["-o", "/dev/null", "-w", "%{speed_download}",
                    f"http://{host}:{HTTP_PORT}/files/big"]
        else:
            args = ["-o", "/dev/null", "-w", "%{speed_upload}", "-T", self.upload_file,
                    f"http://{host}:{HTTP_PORT}/sink"]
        out = subprocess.run(["curl", "-sS", "--fail", "--max-time", str(TRANSFER_SECONDS_MOST),
                              *via, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        cut_off = out.returncode == 28
        if out.returncode != 0 and not cut_off:
            raise RuntimeError(f"curl {direction}: {out.stderr.strip()}")
        return float(out.stdout), cut_off


def cpu_seconds(pid):
    """(user, system) CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def rss_kib(pid):
    """VmRSS, RssAnon (the process's own memory) and RssFile (mapped code and data), in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["RssAnon"], values["RssFile"]


def rss_text(kib):
    total, anon, file = kib
    return f"{total / 1024:.1f} MiB (anonymous {anon / 1024:.1f}, files {file / 1024:.1f})"


def open_idle_connections(port, count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(bytes([5, 1, 0, 5, 1, 0, 1]) + socket.inet_aton(PEER_ADDR) +
                  COLLECT_PORT.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 12:
            chunk = s.recv(12 - len(reply))
            if not chunk:
                raise RuntimeError("SOCKS connection closed before its reply")
            reply += chunk
        if reply[3] != 0:
            raise RuntimeError(f"SOCKS reply {reply[3]}")
        conns.append(s)
    return conns


def mib(rate):
    return rate / (1 << 20)


def main():
    peer_env.require_root_and_tools(["wireguard-go", "wg", "dnsmasq", "curl", "vde_switch",
                                     "wirefilter"])
    peer_env.clean_up_on_signals()
    binary = os.path.abspath(sys.argv[1])
    bench = Bench(binary)
    rows = []
    try:
        bench.open()
        env = bench.env
        results = {}
        for link, host in (("no added delay", peer_env.PEER_UDP), ("40 ms RTT", DELAY_PEER)):
            rtt = bench.round_trip_ms(host)
            log(f"{link}: measured round trip {rtt:.2f} ms")
            tunnel = env.start_tunnel(binary)
            request = env.up_request()
            request["endpoint"] = f"{host}:{WG_PORT}"
            reply = tunnel.request(request)
            if not reply.get("ok"):
                raise RuntimeError(f"up failed: {reply}")
            port = reply["status"]["port"]
            pid = tunnel.pid()
            bench.baseline_endpoint(host)
            for direction in ("down", "up"):
                user_before, sys_before = cpu_seconds(pid)
                ours, cut_off = bench.transfer(port, direction)
                user_after, sys_after = cpu_seconds(pid)
                moved = ours * TRANSFER_SECONDS_MOST if cut_off else FILE_SIZE
                gib = moved / (1 << 30)
                cpu = ((user_after - user_before) / gib, (sys_after - sys_before) / gib)
                base, base_cut_off = bench.transfer(None, direction)
                results[(link, direction)] = (ours, base, cpu, rtt, cut_off or base_cut_off)
                log(f"  {direction}: ours {mib(ours):.0f} MiB/s, baseline {mib(base):.0f} MiB/s")
            if link == "no added delay":
                time.sleep(1)
                idle = rss_kib(pid)
            tunnel.close()

        tunnel = env.start_tunnel(binary)
        port = tunnel.up(env)
        pid = tunnel.pid()
        time.sleep(1)
        idle_fresh = rss_kib(pid)
        conns = open_idle_connections(port, 200)
        time.sleep(1)
        with_200 = rss_kib(pid)
        for s in conns:
            s.close()
        tunnel.close()

        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            congestion = f.read().strip()
        print(f"tunnel benchmark: {FILE_SIZE >> 20} MiB per transfer, one connection, curl; "
              f"baseline kernel TCP congestion control: {congestion}")
        print(f"{'link':<16}{'dir':<6}{'RTT ms':>8}{'ours MiB/s':>12}{'base MiB/s':>12}"
              f"{'ratio':>8}{'CPU s/GiB user+sys':>22}")
        for (link, direction), (ours, base, cpu, rtt, cut_off) in results.items():
            print(f"{link:<16}{direction:<6}{rtt:>8.2f}{mib(ours):>12.0f}{mib(base):>12.0f}"
                  f"{ours / base:>8.2f}{cpu[0] + cpu[1]:>10.2f} ({cpu[0]:.2f}+{cpu[1]:.2f})"
                  + (f"  * cut off after {TRANSFER_SECONDS_MOST} s" if cut_off else ""))
        print(f"RSS of tunnel, one idle tunnel: {rss_text(idle_fresh)}")
        print(f"RSS of tunnel, idle after the no-delay transfers: {rss_text(idle)}")
        print(f"RSS of tunnel, 200 open connections: {rss_text(with_200)}")
        status = 0
    except Exception as e:
        print(f"tunnel benchmark failed: {e!r}")
        status = 1
    finally:
        bench.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
