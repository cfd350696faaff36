#!/usr/bin/env python3
"""Throughput, CPU and memory of `tunnel` against the kernel baseline, on one machine, one run.

usage: bench.py TUNNEL_BINARY [--before OLDER_TUNNEL_BINARY] [--own-peer TUNNEL_PEER_BINARY]

Ours: curl through `tunnel`'s SOCKS5 port (user-space TCP + WireGuard). With --before, an older
build is measured in the same run, transfer by transfer beside the new one, so that machine
load hits both alike.
Baseline: wireguard-go with a TUN device in the client namespace and the kernel's TCP, curl
fetching the same file from the same peer. Both talk to the peer of
tunnel/socks/tests/interop/peer_env.py, over the plain veth link and over a link with added
delay (a vde2 switch and wirefilter between two tap devices; the kernel here has no netem).

    client namespace                                       peer namespace
    tunnel (10.77.0.2) ----- veth 172.31.0.1/.2 ----------- wireguard-go 10.77.0.1
    wireguard-go TUN (10.77.0.3)                            http :8080
           `------------ tap 172.31.1.1 -- vde_switch ~~ wirefilter -d -- tap 172.31.1.2
           `------------ tap 172.31.2.1 -- vde_switch ~~ wirefilter -d -l -- tap 172.31.2.2

With --own-peer, `tunnel` is also measured against tools/tunnel-peer (our own WireGuard device
on a TUN device, in namespace <tag>-o beside the peer namespace, reached over veth
172.31.3.1/.2 with no added delay; the same keys, addresses and services): a peer that is not
the limit the way wireguard-go is. It has no baseline row of its own (it holds one peer).

Each link is measured TUNNEL_BENCH_RUNS times (3 unless told), the builds and the baseline taking
turns and the order reversed every other run, so that a slow moment of the machine or of the
peer's wireguard-go does not decide a row: the table gives each row's median and the range of its
rates, the goal table the ratio of the medians and the range of the runs' own ratios.

Besides the rates it prints CPU seconds per GiB (user and system) of `tunnel` and of the
peer's wireguard-go, and the TCP retransmissions of each transfer (the sender's: the peer's
kernel on downloads, `tunnel`'s own counters or the client kernel's on uploads). Last, two
connections through one tunnel at once on the plain veth, with the cores `tunnel` and the
peer used: whether one connection's rate is what the tunnel or the peer can carry. Then a
download on the plain veth while one source (172.31.4.2, in the peer namespace) replays a
cookie-carrying handshake initiation at 20,000 a second (flood.py), beside one without; and
the resident memory per idle connection.

Last, the queue delay at a deep-buffered bottleneck: the client sends through `tc ... tbf` at
80 Mbit/s with one second of buffer, on a veth pair of its own (172.31.5.1/.2) and on a third
wirefilter link of 40 ms (172.31.6.1/.2). During an upload through the tunnel (and through the
baseline, with the kernel's BBR) a UDP probe crosses the same bottleneck every 20 ms to an echo
in the peer namespace (echo.py); its round trip less the idle one is the queue delay the
upload's sender leaves standing.
"""

import argparse
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tunnel", "socks", "tests", "interop"))
import peer_env  # noqa: E402
from peer_env import NAME, PEER_ADDR, HTTP_PORT, COLLECT_PORT, WG_PORT  # noqa: E402

FILE_SIZE = int(os.environ.get("TUNNEL_BENCH_MIB", "512")) << 20
RUNS = int(os.environ.get("TUNNEL_BENCH_RUNS", "3"))
BASELINE_ADDR = "10.77.0.3"
OWN_PEER_LINK = "own test peer"
ONE_WAY_DELAY_MS = 20
LOSS_PERCENT = 1
# (link name, client address, peer address, wirefilter options); the first is the plain veth.
LINKS = [
    ("no added delay", None, peer_env.PEER_UDP, None),
    ("40 ms RTT", "172.31.1.1", "172.31.1.2", ["-d", str(ONE_WAY_DELAY_MS)]),
    ("40 ms, 1 % loss", "172.31.2.1", "172.31.2.2",
     ["-d", str(ONE_WAY_DELAY_MS), "-l", str(LOSS_PERCENT)]),
    (OWN_PEER_LINK, None, peer_env.OWN_PEER_UDP, None),
]
# TUNNEL_BENCH_LINKS="1,2" measures only those links (indices into LINKS), for quick looks;
# "none" measures none of them (the memory and queue-delay rows still run).
if os.environ.get("TUNNEL_BENCH_LINKS") == "none":
    LINKS = []
elif os.environ.get("TUNNEL_BENCH_LINKS"):
    LINKS = [LINKS[int(i)] for i in os.environ["TUNNEL_BENCH_LINKS"].split(",")]
# The figures before the work on long paths and CPU per byte (ours / baseline), beside the goals.
GOALS = [
    ("40 ms RTT, down / up", ("40 ms RTT", "down"), ("40 ms RTT", "up"), "0.70 / 0.20",
     ">= 1.0 / >= 1.0"),
    ("40 ms, 1 % loss, down / up", ("40 ms, 1 % loss", "down"), ("40 ms, 1 % loss", "up"),
     "1.0 / 0.02", ">= 1.0 / >= 1.0"),
    ("no added delay, down / up", ("no added delay", "down"), ("no added delay", "up"),
     "0.92 / 1.13", ">= 1.5 / >= 1.5"),
]
# Against our own peer the goal is a rate, not a ratio.
OWN_PEER_GOAL = ">= 300 / >= 300"
FLOOD_RATE = 20000
FLOOD_SOURCE = "172.31.4.2"
FLOOD_TOOL = os.path.join(HERE, "flood.py")
IDLE_CONNECTIONS = 200
# (link name, client address, peer address, wirefilter options: None for a veth pair).
DEEP_LINKS = [
    ("no added delay", "172.31.5.1", "172.31.5.2", None),
    ("40 ms RTT", "172.31.6.1", "172.31.6.2", ["-d", str(ONE_WAY_DELAY_MS)]),
]
# TUNNEL_BENCH_DEEP_LINKS picks among them the way TUNNEL_BENCH_LINKS does among LINKS.
if os.environ.get("TUNNEL_BENCH_DEEP_LINKS") == "none":
    DEEP_LINKS = []
elif os.environ.get("TUNNEL_BENCH_DEEP_LINKS"):
    DEEP_LINKS = [DEEP_LINKS[int(i)] for i in os.environ["TUNNEL_BENCH_DEEP_LINKS"].split(",")]
DEEP_RATE = "80mbit"
DEEP_BUFFER_BYTES = 10_000_000  # one second at 80 Mbit/s
ECHO_TOOL = os.path.join(HERE, "echo.py")
ECHO_PORT = 7007
PROBE_INTERVAL = 0.02
# Long enough for several 10 s rounds of a sender's minimum round trip.
QUEUE_UPLOAD_SECONDS = 35
QUEUE_GOAL_MS = 5
# A transfer slower than this is cut off; its rate is then measured over the time it ran.
TRANSFER_SECONDS_MOST = 120


def log(text):
    print(text, file=sys.stderr, flush=True)


def own(link):
    return link == OWN_PEER_LINK


class Bench:
    def __init__(self, binary, own_peer):
        self.binary = binary
        self.own_peer = own_peer
        self.env = peer_env.PeerEnv("tb")
        self.baseline_key, self.baseline_pub = peer_env.genkey()
        self.baseline_if = f"wb{self.env.tag}"[:15]
        self.baseline_port = 40000  # in the client's namespace, so no other bench collides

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
        for index, (_, client, peer, options) in enumerate(LINKS):
            if options:
                self._impaired_link(index, client, peer, options)
        if any(own(link) for link, _, _, _ in LINKS):
            env.open_own_peer(self.own_peer)
        # The flood's own source address, beside the peer's.
        peer_env.run("ip", "-n", env.peer_ns, "addr", "add", FLOOD_SOURCE + "/32", "dev",
                     "vp" + env.tag)
        peer_env.run("ip", "-n", env.client_ns, "route", "add", FLOOD_SOURCE + "/32", "dev",
                     "vc" + env.tag)
        self._deep_links()
        peer_env.enter_namespace(env.client_ns)
        self._baseline_device()

    def _impaired_link(self, index, client, peer, options):
        env = self.env
        sock = os.path.join(env.dir, f"vde{index}")
        tap_c, tap_p = f"t{index}c{env.tag}"[:15], f"t{index}p{env.tag}"[:15]
        env.client_exec("vde_switch", "--daemon", "--hub", "--tap", tap_c, "--sock", sock,
                        "--pidfile", os.path.join(env.dir, f"vde{index}.pid"))
        log_file = os.path.join(env.dir, f"wirefilter{index}.log")
        subprocess.run(["ip", "netns", "exec", env.peer_ns, "setsid", "-f", "sh", "-c",
                        f"sleep infinity | wirefilter -v {sock}:tap://{tap_p} "
                        + " ".join(options)],
                       stdin=subprocess.DEVNULL, stdout=open(log_file, "w"),
                       stderr=subprocess.STDOUT, check=True)
        end = time.time() + 10
        while subprocess.run(["ip", "-n", env.peer_ns, "link", "show", tap_p],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            if time.time() > end:
                raise RuntimeError("wirefilter's tap device did not appear")
            time.sleep(0.05)
        peer_env.run("ip", "-n", env.client_ns, "addr", "add", client + "/30", "dev", tap_c)
        peer_env.run("ip", "-n", env.peer_ns, "addr", "add", peer + "/30", "dev", tap_p)
        peer_env.run("ip", "-n", env.client_ns, "link", "set", tap_c, "up")
        peer_env.run("ip", "-n", env.peer_ns, "link", "set", tap_p, "up")

    def _deep_links(self):
        """The deep-buffered bottlenecks on the client's side of their links, and the probe's
        echo behind them; self.deep_if maps each link's name to its bottleneck's device."""
        env = self.env
        self.deep_if = {}
        for index, (link, client, peer, options) in enumerate(DEEP_LINKS, start=5):
            if options:
                self._impaired_link(index, client, peer, options)
                device = f"t{index}c{env.tag}"[:15]
            else:
                device = f"vq{env.tag}"
                env._link(env.peer_ns, device, client, "vr" + env.tag, peer)
            peer_env.run("tc", "-n", env.client_ns, "qdisc", "add", "dev", device, "root", "tbf",
                         "rate", DEEP_RATE, "burst", "30k", "limit", str(DEEP_BUFFER_BYTES))
            self.deep_if[link] = device
        env._spawn(env.peer_ns, [sys.executable, ECHO_TOOL, "0.0.0.0", str(ECHO_PORT)],
                   "echo.log")

    def deep_sent_bytes(self, link):
        out = peer_env.run("tc", "-s", "qdisc", "show", "dev", self.deep_if[link]).stdout
        fields = out.split()
        return int(fields[fields.index("Sent") + 1])

    def _baseline_device(self):
        env = self.env
        p = subprocess.Popen(["wireguard-go", "-f", self.baseline_if], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env.procs.append(p)
        self.baseline_pid = p.pid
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
        # A new listening socket as well: with only the endpoint changed, the baseline's
        # transfers after the plain veth's went on without the delayed link's round trip.
        self.baseline_port += 1
        peer_env.run("wg", "set", self.baseline_if, "listen-port", str(self.baseline_port),
                     "peer", self.env.peer_pub, "endpoint", f"{host}:{WG_PORT}")

    def check_baseline_path(self, link, link_rtt_ms):
        """The round trip inside the baseline's tunnel must be the link's."""
        rtt = self.round_trip_ms(PEER_ADDR)
        log(f"  baseline round trip inside its tunnel {rtt:.2f} ms")
        if rtt < link_rtt_ms / 2:
            raise RuntimeError(f"the baseline does not take the link {link!r}")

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

    def curl(self, socks_port, direction, seconds=TRANSFER_SECONDS_MOST):
        """The curl command of one transfer, through SOCKS when socks_port is given."""
        via = ["--socks5-hostname", f"127.0.0.1:{socks_port}"] if socks_port else []
        host = NAME if socks_port else PEER_ADDR
        if direction == "down":
            args = ["-o", "/dev/null", "-w", "%{speed_download}",
                    f"http://{host}:{HTTP_PORT}/files/big"]
        else:
            args = ["-o", "/dev/null", "-w", "%{speed_upload}", "-T", self.upload_file,
                    f"http://{host}:{HTTP_PORT}/sink"]
        return ["curl", "-sS", "--fail", "--max-time", str(seconds), *via, *args]

    def transfer(self, socks_port, direction):
        """Bytes per second of one transfer, and whether it was cut off."""
        return self.transfers([socks_port], direction)[0]

    def transfers(self, socks_ports, direction):
        """Transfers running at the same time, one per entry (None: the baseline)."""
        procs = [subprocess.Popen(self.curl(port, direction), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for port in socks_ports]
        results = []
        for proc in procs:
            out, err = proc.communicate()
            cut_off = proc.returncode == 28
            if proc.returncode != 0 and not cut_off:
                raise RuntimeError(f"curl {direction}: {err.strip()}")
            results.append((float(out), cut_off))
        return results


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


def tcp_retransmissions(ns):
    """RetransSegs of the kernel's TCP in a network namespace."""
    out = peer_env.run("ip", "netns", "exec", ns, "cat", "/proc/net/snmp").stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("RetransSegs")])


def stats_lines(path):
    """The counters `tunnel` wrote for its closed connections, one line each."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def wait_for_closed(path, closed_before):
    """The relay closes its connection a moment after curl is done (later on a delayed link):
    until then the file's last line is the previous transfer's. Waits up to 3 s for it."""
    lines = stats_lines(path)
    end = time.time() + 3
    while len(lines) <= closed_before and time.time() < end:
        time.sleep(0.1)
        lines = stats_lines(path)
    return lines


def own_retransmissions(path):
    """Retransmitted segments that `tunnel` recorded for its closed connections."""
    total = 0
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = dict(item.split("=") for item in line.split())
                total += int(fields.get("retransmitted_segments", 0))
    return total


class Run:
    """One transfer: rate, whether it was cut off, CPU per GiB of the client side and the peer,
    retransmissions."""

    def __init__(self, rate, cut_off, cpu, peer_cpu, retransmitted):
        self.rate, self.cut_off, self.cpu = rate, cut_off, cpu
        self.peer_cpu, self.retransmitted = peer_cpu, retransmitted


class Row:
    """The runs of one link, direction and side: each figure is the median of its runs."""

    def __init__(self, runs):
        self.runs = runs
        self.rate = statistics.median(r.rate for r in runs)
        self.cut_off = any(r.cut_off for r in runs)
        # The split into user and system is the one of the run whose total is the median.
        by_cpu = sorted(runs, key=lambda r: sum(r.cpu))
        self.cpu = by_cpu[(len(by_cpu) - 1) // 2].cpu
        self.peer_cpu = statistics.median(r.peer_cpu for r in runs)
        self.retransmitted = statistics.median(r.retransmitted for r in runs)


def measured(bench, link, direction, socks_port, pid, stats):
    """Runs one transfer; pid is the client process whose CPU counts (None: baseline)."""
    env = bench.env
    # The peer's wireguard-go, or our own peer.
    peer_pid = env.own_peer_proc.pid if own(link) else env.procs[0].pid
    client_pid = pid or bench.baseline_pid
    before = cpu_seconds(client_pid), cpu_seconds(peer_pid)
    peer_ns = env.own_ns if own(link) else env.peer_ns
    retrans_ns = peer_ns if direction == "down" else env.client_ns
    retrans_before = tcp_retransmissions(retrans_ns), own_retransmissions(stats)
    closed_before = len(stats_lines(stats)) if stats else 0
    rate, cut_off = bench.transfer(socks_port, direction)
    after = cpu_seconds(client_pid), cpu_seconds(peer_pid)
    moved = rate * TRANSFER_SECONDS_MOST if cut_off else FILE_SIZE
    gib = moved / (1 << 30)
    cpu = tuple((a - b) / gib for a, b in zip(after[0], before[0]))
    peer_cpu = sum(after[1]) / gib - sum(before[1]) / gib
    if direction == "up" and pid:
        wait_for_closed(stats, closed_before)
        retransmitted = own_retransmissions(stats) - retrans_before[1]
    else:
        retransmitted = tcp_retransmissions(retrans_ns) - retrans_before[0]
    return Run(rate, cut_off, cpu, peer_cpu, retransmitted)


def measure_build(bench, link, host, name, binary, rss):
    """One download and one upload through a `tunnel` of this build; the first time on the plain
    veth, also its memory after them."""
    env = bench.env
    stats = os.path.join(env.dir, f"{name}.stats")
    os.environ["TUNNEL_NET_STATS"] = stats
    tunnel, port = tunnel_up(env, binary, host)
    pid = tunnel.pid()
    done = {}
    for direction in ("down", "up"):
        closed_before = len(stats_lines(stats))
        done[direction] = measured(bench, link, direction, port, pid, stats)
        log(f"    {direction}: {name} {mib(done[direction].rate):.0f} MiB/s")
        lines = wait_for_closed(stats, closed_before)
        if len(lines) > closed_before:
            log(f"      last connection: {lines[-1]}")
        else:
            log("      last connection: not closed yet, no counters")
    if link == "no added delay" and (name, "after") not in rss:
        time.sleep(1)
        rss[(name, "after")] = rss_kib(pid)
    tunnel.close()
    return done


def measure_baseline(bench, link, rtt):
    """One download and one upload through the baseline, which must take the link's path (of
    round trip rtt)."""
    bench.check_baseline_path(link, rtt)
    done = {}
    for direction in ("down", "up"):
        done[direction] = measured(bench, link, direction, None, None, None)
        log(f"    {direction}: baseline {mib(done[direction].rate):.0f} MiB/s")
    bench.check_baseline_path(link, rtt)
    return done


def tunnel_up(env, binary, host):
    """A `tunnel` process with one tunnel up to the peer at host; returns it and its SOCKS port."""
    tunnel = env.start_tunnel(binary)
    request = env.up_request()
    request["endpoint"] = f"{host}:{WG_PORT}"
    reply = tunnel.request(request)
    if not reply.get("ok"):
        raise RuntimeError(f"up failed: {reply}")
    return tunnel, reply["status"]["port"]


def two_connections(bench, binary, host):
    """Two connections through one tunnel at once, beside the one-connection rows: if together
    they move more than one alone while neither `tunnel` nor the peer uses all it could, one
    connection's rate is set by its TCP, not by either process. Per direction: the two rates
    and the cores `tunnel` and the peer's wireguard-go used meanwhile."""
    tunnel, port = tunnel_up(bench.env, binary, host)
    pids = (tunnel.pid(), bench.env.procs[0].pid)
    together = {}
    for direction in ("down", "up"):
        before, start = [sum(cpu_seconds(p)) for p in pids], time.monotonic()
        (first, _), (second, _) = bench.transfers([port, port], direction)
        elapsed = time.monotonic() - start
        cores = [(sum(cpu_seconds(p)) - b) / elapsed for p, b in zip(pids, before)]
        together[direction] = (first, second, *cores)
        log(f"  {direction}: two connections at once {mib(first):.0f} + {mib(second):.0f} MiB/s")
    tunnel.close()
    return together


def tunnel_endpoint(env):
    """Where the peer's wireguard-go sees our tunnel: the line of our key in its endpoints (the
    baseline's wireguard-go is a peer on the same device, and may be listed first)."""
    out = env.peer_exec("wg", "show", env.wg_if, "endpoints").stdout
    for line in out.splitlines():
        key, _, endpoint = line.partition("\t")
        if key == env.client_pub and endpoint != "(none)":
            return endpoint
    raise RuntimeError(f"the peer has no endpoint for our tunnel: {out.strip()!r}")


def flood(bench, binary):
    """Download rates through one tunnel on the plain veth without and during a handshake flood
    from one source; None when the flood could not start."""
    env = bench.env
    tunnel, port = tunnel_up(env, binary, peer_env.PEER_UDP)
    host, udp_port = tunnel_endpoint(env).rsplit(":", 1)
    quiet = bench.transfer(port, "down")[0]
    proc = subprocess.Popen(["ip", "netns", "exec", env.peer_ns, sys.executable, FLOOD_TOOL, host,
                             udp_port, env.client_pub, FLOOD_SOURCE, str(FLOOD_RATE)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        started = proc.stdout.readline().strip() == "flooding"
        flooded = bench.transfer(port, "down")[0] if started else None
    finally:
        proc.kill()
        _, err = proc.communicate()
        tunnel.close()
    if not started:
        log(f"  handshake flood did not start: {err.strip()}")
        return None
    log(f"  down: {mib(quiet):.0f} MiB/s, during the flood {mib(flooded):.0f} MiB/s")
    return quiet, flooded


def probe_round_trips(sock, running):
    """Round trips in ms of UDP probes sent every PROBE_INTERVAL while running() holds; probes
    the bottleneck dropped give none."""
    samples = []
    next_send = time.perf_counter()
    while running():
        now = time.perf_counter()
        if now >= next_send:
            sock.send(struct.pack("!d", now))
            next_send += PROBE_INTERVAL
        ready, _, _ = select.select([sock], [], [], max(0.0, next_send - time.perf_counter()))
        if ready:
            sent = struct.unpack("!d", sock.recv(64))[0]
            samples.append((time.perf_counter() - sent) * 1000)
    return samples


def idle_round_trip_ms(sock):
    """The probe's round trip with nothing queued (waiting for the echo to start)."""
    end = time.monotonic() + 10
    samples = []
    while len(samples) < 20:
        if time.monotonic() > end:
            raise RuntimeError("the queue-delay probe's echo does not answer")
        stop = time.monotonic() + 0.2
        samples += probe_round_trips(sock, lambda: time.monotonic() < stop)
    return min(samples)


def queue_delay(bench, binary, link, host):
    """Queue delays in ms at the deep bottleneck of link (peer address host) during one upload
    through `tunnel` of this build (binary) or the baseline (None, with the kernel's BBR), and
    the upload's rate."""
    env = bench.env
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((host, ECHO_PORT))
    tunnel, port = None, None
    congestion = "/proc/sys/net/ipv4/tcp_congestion_control"
    with open(congestion) as f:
        kept = f.read().strip()
    try:
        if binary:
            tunnel, port = tunnel_up(env, binary, host)
        else:
            bench.baseline_endpoint(host)
            with open(congestion, "w") as f:
                f.write("bbr")
        idle = idle_round_trip_ms(sock)
        sent_before, start = bench.deep_sent_bytes(link), time.monotonic()
        proc = subprocess.Popen(bench.curl(port, "up", QUEUE_UPLOAD_SECONDS),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        samples = probe_round_trips(sock, lambda: proc.poll() is None)
        rate = (bench.deep_sent_bytes(link) - sent_before) / (time.monotonic() - start)
        err = proc.stderr.read()
        if proc.returncode not in (0, 28):
            raise RuntimeError(f"curl up through the deep bottleneck: {err.strip()}")
    finally:
        with open(congestion, "w") as f:
            f.write(kept)
        sock.close()
        if tunnel:
            tunnel.close()
    # The bottleneck must have carried the upload, not only the probe.
    if rate < (1 << 20):
        raise RuntimeError(f"the upload did not take the deep bottleneck ({rate:.0f} B/s)")
    return [max(0.0, s - idle) for s in samples], rate


def report_queue_delay(delays):
    print(f"queue delay at a {DEEP_RATE} bottleneck with {DEEP_BUFFER_BYTES:,} bytes of buffer "
          f"(tbf), during an upload of up to {QUEUE_UPLOAD_SECONDS} s; medians of the probe's "
          f"delays, one line per run (goal: ours <= {QUEUE_GOAL_MS} ms median):")
    for (link, name), runs in delays.items():
        who = "baseline, kernel bbr" if name == "baseline" else name
        for samples, rate in runs:
            ordered = sorted(samples)
            high = ordered[int(0.9 * (len(ordered) - 1))] if ordered else float("nan")
            middle = statistics.median(ordered) if ordered else float("nan")
            print(f"  {link:<15} {who:<21} median {middle:6.1f} ms, 90th percentile "
                  f"{high:6.1f} ms, {len(ordered)} probes, upload {mib(rate):.1f} MiB/s")


def report_flood(flooded):
    for name, rates in flooded.items():
        if not rates:
            print(f"download during a handshake flood ({name}): not measured (no flood)")
            continue
        quiet, during = rates
        print(f"download during a {FLOOD_RATE:,}/s cookie-carrying handshake flood from one "
              f"source ({name}), no added delay: {mib(during):.0f} MiB/s against "
              f"{mib(quiet):.0f} without ({100 * during / quiet:.0f} %; goal >= 80 %)")


def report_two_connections(together, results):
    for direction, (first, second, ours, peer) in together.items():
        alone = results[("no added delay", direction, "ours")].rate
        print(f"two connections through one tunnel, no added delay, {direction}: {mib(first):.0f}"
              f" + {mib(second):.0f} = {mib(first + second):.0f} MiB/s (one alone "
              f"{mib(alone):.0f}); tunnel used {ours:.2f} cores, the peer's wireguard-go "
              f"{peer:.2f}")


def main():
    global LINKS
    peer_env.require_root_and_tools(["wireguard-go", "wg", "dnsmasq", "curl", "vde_switch",
                                     "wirefilter"])
    peer_env.clean_up_on_signals()
    parser = argparse.ArgumentParser()
    parser.add_argument("tunnel")
    parser.add_argument("--before")
    parser.add_argument("--own-peer")
    args = parser.parse_args()
    builds = [("ours", os.path.abspath(args.tunnel))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    if not args.own_peer:
        LINKS = [entry for entry in LINKS if not own(entry[0])]
    bench = Bench(builds[0][1], args.own_peer and os.path.abspath(args.own_peer))
    try:
        bench.open()
        env = bench.env
        runs, rtts, rss, together = {}, {}, {}, {}
        flooded = {}
        for link, _, host, _ in LINKS:
            rtts[link] = bench.round_trip_ms(host)
            log(f"{link}: measured round trip {rtts[link]:.2f} ms")
            if not own(link):
                bench.baseline_endpoint(host)
            sides = builds + ([] if own(link) else [("baseline", None)])
            for index in range(RUNS):
                log(f"  run {index + 1} of {RUNS}")
                for name, binary in sides if index % 2 == 0 else reversed(sides):
                    if binary:
                        done = measure_build(bench, link, host, name, binary, rss)
                    else:
                        done = measure_baseline(bench, link, rtts[link])
                    for direction, run in done.items():
                        runs.setdefault((link, direction, name), []).append(run)
            if link == "no added delay":
                together = two_connections(bench, builds[0][1], host)
                flooded = {name: flood(bench, binary) for name, binary in builds}
        results = {key: Row(value) for key, value in runs.items()}

        for name, binary in builds:
            tunnel = env.start_tunnel(binary)
            port = tunnel.up(env)
            pid = tunnel.pid()
            time.sleep(1)
            rss[(name, "idle")] = rss_kib(pid)
            conns = open_idle_connections(port, IDLE_CONNECTIONS)
            time.sleep(1)
            rss[(name, "200")] = rss_kib(pid)
            for s in conns:
                s.close()
            tunnel.close()
        delays = {}
        for link, _, host, _ in DEEP_LINKS:
            for index in range(RUNS):
                for name, binary in builds + [("baseline", None)]:
                    run = queue_delay(bench, binary, link, host)
                    delays.setdefault((link, name), []).append(run)
                    log(f"  queue delay, {link} ({name}): median "
                        f"{statistics.median(run[0] or [0]):.1f} ms at {mib(run[1]):.1f} MiB/s")
        report(results, rtts, rss, [name for name, _ in builds])
        report_two_connections(together, results)
        if "no added delay" in {link for link, _, _, _ in LINKS}:
            report_flood(flooded)
        report_queue_delay(delays)
        status = 0
    except Exception as e:
        print(f"tunnel benchmark failed: {e!r}")
        status = 1
    finally:
        bench.close()
    sys.exit(status)


def goal_row(label, cells, goal=""):
    print(f"{label:<38}" + "".join(f"{c:>23}" for c in cells) + f"{goal:>18}")


def spread(values, form):
    """Lowest and highest of values, as "low-high"."""
    return f"{form.format(min(values))}-{form.format(max(values))}"


def report(results, rtts, rss, names):
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        congestion = f.read().strip()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"tunnel benchmark: {FILE_SIZE >> 20} MiB per transfer, one connection, curl; "
          f"baseline kernel TCP congestion control: {congestion}; load average {load}")
    print(f"{RUNS} runs of each row; medians, and the range of the runs' rates")
    print(f"{'link':<17}{'dir':<5}{'RTT ms':>7}  {'who':<9}{'MiB/s':>7}{'range':>10}{'ratio':>7}"
          f"{'CPU s/GiB user+sys':>24}{'peer CPU s/GiB':>16}{'retrans':>9}")
    if not LINKS:
        return
    for link, _, _, _ in LINKS:
        for direction in ("down", "up"):
            base = results.get((link, direction, "baseline"))
            for name in names + ([] if own(link) else ["baseline"]):
                r = results[(link, direction, name)]
                cpu = f"{sum(r.cpu):.2f} ({r.cpu[0]:.2f}+{r.cpu[1]:.2f})"
                ratio = f"{r.rate / base.rate:>7.2f}" if base else f"{'-':>7}"
                rates = spread([mib(run.rate) for run in r.runs], "{:.0f}")
                print(f"{link:<17}{direction:<5}{rtts[link]:>7.2f}  {name:<9}{mib(r.rate):>7.0f}"
                      f"{rates:>10}{ratio}{cpu:>24}{r.peer_cpu:>16.2f}"
                      f"{r.retransmitted:>9.0f}"
                      + (f"  * cut off after {TRANSFER_SECONDS_MOST} s" if r.cut_off else ""))

    def ratios(name, key_down, key_up):
        def one(key):
            link, direction = key
            return results[(link, direction, name)].rate / results[(link, direction,
                                                                     "baseline")].rate
        return f"{one(key_down):.2f} / {one(key_up):.2f}"

    def run_ratios(name, key_down, key_up):
        def one(key):
            link, direction = key
            pairs = zip(results[(link, direction, name)].runs,
                        results[(link, direction, "baseline")].runs)
            return spread([ours.rate / base.rate for ours, base in pairs], "{:.2f}")
        return f"{one(key_down)} / {one(key_up)}"

    columns = [("start", None)] + [(n, n) for n in reversed(names)]
    print()
    goal_row("measure", [c for c, _ in columns], "goal")
    measured_links = {link for link, _, _, _ in LINKS}
    for label, key_down, key_up, start, goal in GOALS:
        if key_down[0] not in measured_links:
            continue
        cells = [start] + [ratios(n, key_down, key_up) for _, n in columns[1:]]
        goal_row(label + ", ours / baseline", cells, goal)
        cells = [""] + [run_ratios(n, key_down, key_up) for _, n in columns[1:]]
        goal_row("  the runs alone, lowest-highest", cells)
    if OWN_PEER_LINK in measured_links:
        cells = ["-"] + [" / ".join(f"{mib(results[(OWN_PEER_LINK, d, n)].rate):.0f}"
                                    for d in ("down", "up")) for _, n in columns[1:]]
        goal_row("own peer, down / up MiB/s", cells, OWN_PEER_GOAL)
    if "no added delay" not in measured_links:
        return
    cpu_cells = ["13.1 / 11.8"] + [
        " / ".join(f"{sum(results[('no added delay', d, n)].cpu):.1f}" for d in ("down", "up"))
        for _, n in columns[1:]]
    goal_row("CPU s/GiB, no added delay, down / up", cpu_cells, "<= 3")
    cpu_cells = [""] + [
        " / ".join(spread([sum(run.cpu) for run in results[("no added delay", d, n)].runs],
                          "{:.1f}") for d in ("down", "up"))
        for _, n in columns[1:]]
    goal_row("  the runs alone, lowest-highest", cpu_cells)
    rss_cells = ["6.7 / 10.6"] + [
        f"{rss[(n, 'idle')][0] / 1024:.1f} / {rss[(n, '200')][0] / 1024:.1f}"
        for _, n in columns[1:]]
    goal_row("RSS MiB, idle / 200 connections", rss_cells, "unchanged or less")
    per_connection = [f"{(rss[(n, '200')][0] - rss[(n, 'idle')][0]) / IDLE_CONNECTIONS:.1f}"
                      for _, n in columns[1:]]
    goal_row("RSS KiB per idle connection", ["29"] + per_connection, "<= 8")
    # The code the first connections run faults back in after an idle tunnel let go of its
    # start's pages, which the line above counts as well: the process's own memory alone.
    anonymous = [f"{(rss[(n, '200')][1] - rss[(n, 'idle')][1]) / IDLE_CONNECTIONS:.1f}"
                 for _, n in columns[1:]]
    goal_row("  of it anonymous", ["-"] + anonymous)
    for name in names:
        print(f"RSS of tunnel ({name}), one idle tunnel: {rss_text(rss[(name, 'idle')])}; "
              f"after the no-delay transfers: {rss_text(rss[(name, 'after')])}; "
              f"200 open connections: {rss_text(rss[(name, '200')])}")


if __name__ == "__main__":
    main()
