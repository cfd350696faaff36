"""`tunnel` against wireguard-go: handshake, counters, "down", a second "up" of one name and a
silent endpoint. Needs root for the network namespaces (see peer_env.sh for the layout)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from helper_process import Helper, timed

TUNNEL = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

if os.geteuid() != 0:
    print("SKIP: needs root to create network namespaces for the wireguard-go peer")
    sys.exit(SKIP)
for tool in ("wireguard-go", "wg", "dnsmasq", "ip"):
    if not shutil.which(tool):
        print(f"SKIP: {tool} is not installed (scripts/deps.sh installs it)")
        sys.exit(SKIP)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


def in_ns(ns, *argv):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True,
                          timeout=20)


def poke(env):
    """A few UDP datagrams from the peer's side into the tunnel, to our tunnel address."""
    in_ns(env["PEER_NS"], "bash", "-c", "for i in 1 2 3; do echo poke >/dev/udp/10.64.0.2/9; done")


def peer_transfer(env):
    out = in_ns(env["PEER_NS"], "wg", "show", env["WG_IF"], "transfer").stdout.split()
    return (int(out[1]), int(out[2])) if len(out) >= 3 else (0, 0)


HOLD = """
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(bytes([5, 1, 0, 5, 1, 0, 1, 10, 64, 0, 1]) + (8080).to_bytes(2, "big"))
    reply = b""
    while len(reply) < 12:
        chunk = s.recv(12 - len(reply))
        if not chunk:
            sys.exit("SOCKS connection closed before its reply")
        reply += chunk
    if reply[3] != 0:
        sys.exit(f"SOCKS reply {reply[3]}")
    held.append(s)
print("ready", flush=True)
sys.stdin.read()
"""


def hold_connections(env, port, count):
    """count idle connections through the tunnel to the peer's HTTP server, held open."""
    p = subprocess.Popen(["ip", "netns", "exec", env["TUNNEL_NS"], sys.executable, "-c", HOLD,
                          str(port), str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    check(p.stdout.readline().strip() == "ready", "connections through the tunnel failed")
    return p


def server_connections(env):
    """Connections the peer's HTTP server holds as ESTABLISHED."""
    out = in_ns(env["PEER_NS"], "ss", "-Htn", "state", "established", "( sport = :8080 )")
    return len(out.stdout.splitlines())


def server_let_go(env, holder, what):
    """The server's side of every relay ends soon after the tunnel goes, not at its timeouts."""
    gone = False
    for _ in range(40):
        if server_connections(env) == 0:
            gone = True
            break
        time.sleep(0.05)
    check(gone, f"{what}: the server still holds {server_connections(env)} connections")
    holder.kill()
    holder.wait()


def run(env, scratch):
    def up(name, endpoint=env["PEER_ENDPOINT"], **over):
        r = {"op": "up", "name": name, "privateKey": env["TUNNEL_PRIVATE_KEY"] + "\n",
             "peerPublicKey": " " + env["PEER_PUBLIC_KEY"], "endpoint": endpoint,
             "address": env["TUNNEL_ADDRESS"], "dns": env["TUNNEL_DNS"]}
        r.update(over)
        return r

    h = Helper(["ip", "netns", "exec", env["TUNNEL_NS"], TUNNEL])
    holder = None
    try:
        r, took = timed(lambda: h.request(up("t1", id=1, waitMs=6000)))
        check(r.get("ok") is True and r["name"] == "t1", f"up: {r}")
        if not r.get("ok"):
            return
        st = r["status"]
        check(st["lastHandshakeSec"] > time.time() - 30, f"handshake time {st}")
        check(st["rxBytes"] > 0 and st["txBytes"] > 0 and st["conns"] == 0, f"counters {st}")
        check(st["endpoint"] == env["PEER_ENDPOINT"] and st["port"] > 0, f"status {st}")
        check(took < 6, f"handshake took the whole wait ({took:.1f}s)")
        # The wait's lookup went through the tunnel to the peer's DNS server.
        log = ""
        for _ in range(20):
            with open(os.path.join(scratch, "dnsmasq.log"), errors="replace") as f:
                log = f.read()
            if "one.one.one.one" in log:
                break
            time.sleep(0.25)
        check("one.one.one.one" in log, "no DNS query from the handshake wait reached the peer")

        # Traffic from the peer grows rxBytes; our side then sends (a reply, or the keepalive that
        # follows received data within 10 s): txBytes.
        poke(env)
        grown = None
        for _ in range(40):
            s = h.request({"op": "status"})["tunnels"]["t1"]
            if s["rxBytes"] > st["rxBytes"] and s["txBytes"] > st["txBytes"]:
                grown = s
                break
            time.sleep(0.5)
        check(grown is not None, f"counters did not grow after traffic: {st}")

        # The peer forgets its session and starts the next handshake itself: we answer as
        # responder, and its first data confirms the new session on our side.
        ep = in_ns(env["PEER_NS"], "wg", "show", env["WG_IF"], "endpoints").stdout.split()[1]
        in_ns(env["PEER_NS"], "wg", "set", env["WG_IF"], "peer", env["TUNNEL_PUBLIC_KEY"], "remove")
        in_ns(env["PEER_NS"], "wg", "set", env["WG_IF"], "peer", env["TUNNEL_PUBLIC_KEY"],
              "allowed-ips", "10.64.0.2/32", "endpoint", ep)
        time.sleep(1.1)  # handshake times have whole seconds
        poke(env)
        answered = False
        for _ in range(20):
            s = h.request({"op": "status"})["tunnels"]["t1"]
            peer_hs = in_ns(env["PEER_NS"], "wg", "show", env["WG_IF"], "latest-handshakes")
            if s["lastHandshakeSec"] > st["lastHandshakeSec"] and peer_hs.stdout.split()[1] != "0":
                answered = True
                break
            time.sleep(0.25)
        check(answered, "no handshake when the peer initiated")

        # A second "up" of the same name replaces the tunnel on a new port.
        r2 = h.request(up("t1", id=2, waitMs=6000))
        check(r2.get("ok") is True and r2["status"]["port"] != st["port"], f"second up: {r2}")
        tunnels = h.request({"op": "status"})["tunnels"]
        check(list(tunnels) == ["t1"], f"table after second up: {tunnels}")

        # "down" resets each relay's connection to the server, then stops the device: no UDP
        # socket is left and the peer hears nothing more.
        holder = hold_connections(env, r2["status"]["port"], 20)
        check(server_connections(env) == 20, f"server connections {server_connections(env)}")
        d = h.request({"id": 3, "op": "down", "name": "t1"})
        check(d == {"id": 3, "ok": True, "name": "t1", "was": True}, f"down: {d}")
        server_let_go(env, holder, "down")
        holder = None
        sockets = in_ns(env["TUNNEL_NS"], "ss", "-H", "-uan").stdout.strip()
        check(sockets == "", f"UDP sockets left after down: {sockets!r}")
        before = peer_transfer(env)
        poke(env)
        time.sleep(1)
        after = peer_transfer(env)
        check(after[0] == before[0], f"peer still receives after down: {before} -> {after}")

        # The same peer over IPv6.
        r6 = h.request(up("t6", env["PEER_ENDPOINT6"], id=6, waitMs=6000))
        check(r6.get("ok") is True and r6["status"]["endpoint"] == env["PEER_ENDPOINT6"],
              f"up over IPv6: {r6}")
        h.request({"op": "down", "name": "t6"})

        # The first initiation is lost (the peer listens elsewhere for a second): the retry
        # after Rekey-Timeout (5 s), with a fresh ephemeral key, completes the handshake.
        wg_port = ["wg", "set", env["WG_IF"], "listen-port"]
        in_ns(env["PEER_NS"], *wg_port, "51899")
        h.send(up("t5", id=7, waitMs=9000))
        time.sleep(1)
        in_ns(env["PEER_NS"], *wg_port, "51820")
        r5, took = timed(lambda: h.reply(timeout=15))
        check(r5.get("ok") is True, f"no handshake after a lost initiation: {r5}")
        check(took + 1 >= 4.5, f"handshake despite the lost initiation after {took + 1:.1f}s")
        h.request({"op": "down", "name": "t5"})

        # A silent endpoint answers after about waitMs, and the name is gone.
        h.request(up("t2", id=4, waitMs=6000))
        r, took = timed(lambda: h.request(up("t2", "10.200.0.1:9", id=5, waitMs=1000)))
        check(r == {"id": 5, "ok": False, "error": "no WireGuard handshake from 10.200.0.1:9"},
              f"silent endpoint: {r}")
        check(0.9 <= took < 4, f"silent endpoint answered after {took:.1f}s")
        check(h.request({"op": "status"})["tunnels"] == {}, "failed up left the old tunnel")
        # The end of input resets the relays' connections as "down" does.
        r7 = h.request(up("t7", id=8, waitMs=6000))
        check(r7.get("ok") is True, f"up t7: {r7}")
        holder = hold_connections(env, r7["status"]["port"], 20)
    finally:
        rc = h.close_input()
        if holder:
            server_let_go(env, holder, "end of input")
        check(rc == 0, f"exit status {rc}")
        check(env["TUNNEL_PRIVATE_KEY"] not in h.stderr(), "private key on stderr")


def main():
    scratch = tempfile.mkdtemp(prefix="tunnel-peer-")
    try:
        subprocess.run(["bash", os.path.join(HERE, "peer_env.sh"), "up", scratch], check=True,
                       timeout=60)
        run(load_env(os.path.join(scratch, "env")), scratch)
    finally:
        subprocess.run(["bash", os.path.join(HERE, "peer_env.sh"), "down", scratch], timeout=60)
        shutil.rmtree(scratch, ignore_errors=True)
    print("real peer:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


main()
