#!/usr/bin/env python3
"""`tunnel` against tunnel-peer (our own device in the responder role on a TUN device) in
network namespaces: the handshake, a page by name through the peer's DNS, a download and an
upload whose SHA-256 match, no key in the peer's output, and a clean stop on SIGTERM.

usage: own_peer_test.py TUNNEL_BINARY TUNNEL_PEER_BINARY [PEER_OPTION ...]
(for instance "--offload off": the peer's plain packet path in place of its TUN offload)

    namespace <tag>-c (client)                      namespace <tag>-p (peer)
    tunnel  SOCKS5 127.0.0.1:port                   tunnel-peer udp 172.31.0.2:51820
    curl                                            TUN wo<tag> 10.77.0.1/24
    veth 172.31.0.1/30 ---------------------------- veth 172.31.0.2/30
                                                    http :8080, dnsmasq (web.test)
"""

import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tunnel", "socks", "tests", "interop"))
import peer_env  # noqa: E402
import socks_interop  # noqa: E402
from socks_interop import check  # noqa: E402

SKIP = 77


def key_forms(key):
    """A base64 key as it may appear in text: base64, and hex in either case."""
    raw = peer_env.key_hex(key)
    return [key, raw, raw.upper()]


def run(env, binary):
    tunnel = env.start_tunnel(binary)
    reply = tunnel.request(env.up_request())
    check("up completes a handshake with our own peer", reply.get("ok") is True, str(reply))
    if not reply.get("ok"):
        return
    port = reply["status"]["port"]
    check("the tunnel reports the handshake", tunnel.status()["tunnels"]["t"]["lastHandshakeSec"] > 0)
    page = socks_interop.curl(port, f"http://{peer_env.NAME}:{peer_env.HTTP_PORT}/")
    check("a page by name through the peer's DNS", page.stdout == b"hello through the tunnel\n",
          page.stderr.decode().strip())
    socks_interop.check_download(port, os.path.join(env.dir, "files"), "transfer", 16 << 20)
    socks_interop.check_upload(port, env.dir, 8 << 20)
    check("tunnel exits 0 at the end of its input", tunnel.close() == 0)

    peer = env.own_peer_proc
    peer.send_signal(signal.SIGTERM)
    try:
        code = peer.wait(timeout=10)
    except subprocess.TimeoutExpired:
        code = None
    check("tunnel-peer stops with status 0 on SIGTERM", code == 0, f"status {code}")
    with open(os.path.join(env.dir, f"tunnel-peer-{env.peer_ns}.log")) as f:
        printed = f.read()
    leaked = [k for k in key_forms(env.peer_key) if k in printed]
    check("tunnel-peer prints no key", not leaked)
    if not env.own_peer_args:
        check("tunnel-peer runs with its TUN offload", "without offload" not in printed, printed)


def main():
    peer_env.require_root_and_tools(["wg", "dnsmasq", "curl", "ip"])
    binary, own_peer = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    peer_args = sys.argv[3:]
    if not os.path.exists("/dev/net/tun"):
        print("SKIP: no /dev/net/tun")
        sys.exit(SKIP)
    peer_env.clean_up_on_signals()
    env = peer_env.PeerEnv("op", own_peer=own_peer, own_peer_args=peer_args)
    try:
        env.open()
        peer_env.enter_namespace(env.client_ns)
        run(env, binary)
    except Exception as e:  # a failed set-up or a hung step is a failure, with the reason
        check("ran to the end", False, repr(e))
    finally:
        env.close()
    failures = socks_interop.failures
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
