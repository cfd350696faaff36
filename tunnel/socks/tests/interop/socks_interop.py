#!/usr/bin/env python3
"""`tunnel`'s SOCKS5 endpoint against a real WireGuard peer (layout in peer_env.py).

usage: socks_interop.py TUNNEL_BINARY basic|bulk|impaired

  basic     a page by name through curl --socks5-hostname, the REP codes, half-close in each
            direction, 200 concurrent connections, the "conns" counter
  bulk      a 256 MiB download and a 64 MiB upload whose SHA-256 match
  impaired  transfers and half-close under seeded loss, reordering and duplication
"""

import concurrent.futures
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_env  # noqa: E402
from peer_env import NAME, PEER_ADDR, SILENT_ADDR, HTTP_PORT, COLLECT_PORT, SPEAK_PORT  # noqa: E402

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


# --- a raw SOCKS5 client ---

def request_bytes(cmd=1, atyp=1, addr=b"", port=80):
    if atyp == 3:
        addr = bytes([len(addr)]) + addr
    return bytes([5, cmd, 0, atyp]) + addr + struct.pack(">H", port)


def ipv4(text):
    return socket.inet_aton(text)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def socks_open(port, request, timeout=30):
    """Returns (socket, REP) or (None, None) when the endpoint closed without a reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(bytes([5, 1, 0]))
    if recv_exact(s, 2) != bytes([5, 0]):
        s.close()
        return None, None
    s.sendall(request)
    reply = recv_exact(s, 10)
    if len(reply) != 10:
        s.close()
        return None, None
    if reply[2:] != bytes([0, 1, 0, 0, 0, 0, 0, 0]):
        raise AssertionError(f"reply not the fixed 10-byte form: {reply.hex()}")
    return s, reply[1]


def read_to_end(sock):
    digest = hashlib.sha256()
    total = 0
    while chunk := sock.recv(1 << 16):
        digest.update(chunk)
        total += len(chunk)
    return f"{total} {digest.hexdigest()}"


def fingerprint(data):
    return f"{len(data)} {hashlib.sha256(data).hexdigest()}"


# --- checks ---

def check_page_by_name(port):
    out = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                          f"127.0.0.1:{port}", f"http://{NAME}:{HTTP_PORT}/"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check("page fetched by name through curl --socks5-hostname",
          out.returncode == 0 and out.stdout == b"hello through the tunnel\n",
          f"curl {out.returncode}: {out.stderr.decode().strip()} {out.stdout[:80]!r}")


def check_relay_while_replies_go_unread(tunnel, port):
    # The host stops reading the helper's output: replies pile up well past what the pipe
    # holds (yet within the helper's reply queue), and the tunnel keeps carrying connections.
    # Then the host reads again and every reply is there.
    unread = 8000
    tunnel.proc.stdin.write("".join(f'{{"id":{-1 - i},"op":"hello"}}\n' for i in range(unread)))
    tunnel.proc.stdin.flush()
    time.sleep(1)
    check_page_by_name(port)
    ids = []
    reader = threading.Thread(
        target=lambda: ids.extend(json.loads(tunnel.proc.stdout.readline()).get("id")
                                  for _ in range(unread)), daemon=True)
    reader.start()
    reader.join(30)
    check("replies held while the host did not read arrive once it reads again",
          sorted(ids) == sorted(-1 - i for i in range(unread)), f"{len(ids)} of {unread} replies")


def check_down_during_download(env, tunnel, port):
    # A tunnel taken down mid-download resets the client: a clean end would pass the cut-short
    # body off as complete.
    with open(os.path.join(env.dir, "files", "long"), "wb") as f:
        f.write(os.urandom(64 << 20))
    s, rep = socks_open(port, request_bytes(atyp=3, addr=NAME.encode(), port=HTTP_PORT))
    outcome = f"REP {rep}"
    if rep == 0:
        s.sendall(f"GET /files/long HTTP/1.0\r\nHost: {NAME}\r\n\r\n".encode())
        got = len(recv_exact(s, 1 << 20))
        tunnel.request({"id": 99, "op": "down", "name": "t"})
        try:
            while chunk := s.recv(1 << 16):
                got += len(chunk)
            outcome = f"clean end after {got} bytes"
        except ConnectionResetError:
            outcome = "reset"
        s.close()
    check("a download cut by \"down\" ends with a reset", outcome == "reset", outcome)


def check_replies(port):
    """Returns how many of these connections got REP 0 (none should)."""
    cases = [
        ("BIND gets REP 7", request_bytes(cmd=2, addr=ipv4(PEER_ADDR)), 7),
        ("UDP ASSOCIATE gets REP 7", request_bytes(cmd=3, addr=ipv4("0.0.0.0"), port=0), 7),
        ("unknown address type gets REP 8", bytes([5, 1, 0, 2, 1, 2, 3, 4, 0, 80]), 8),
        ("refused port gets REP 5", request_bytes(addr=ipv4(PEER_ADDR), port=1), 5),
        ("IPv6 destination gets REP 5",
         request_bytes(atyp=4, addr=socket.inet_pton(socket.AF_INET6, "2001:db8::1")), 5),
        ("name the tunnel's DNS does not know gets REP 5",
         request_bytes(atyp=3, addr=b"nowhere.invalid"), 5),
    ] + [(f"{addr} gets REP 2 at once", request_bytes(addr=ipv4(addr), port=80), 2)
         for addr in ("0.0.0.0", "255.255.255.255", "127.0.0.1", peer_env.TUNNEL_ADDR)]
    for what, req, want in cases:
        start = time.time()
        s, rep = socks_open(port, req)
        check(what, rep == want and time.time() - start < 5, f"got {rep}")
        if s:
            s.close()


def check_never_answering(port, result):
    start = time.time()
    s, rep = socks_open(port, request_bytes(addr=ipv4(SILENT_ADDR), port=80), timeout=40)
    took = time.time() - start
    result.append((rep, took))
    if s:
        s.close()


def check_half_close(port, label=""):
    upload = os.urandom(3 << 20)
    s, rep = socks_open(port, request_bytes(atyp=3, addr=NAME.encode(), port=COLLECT_PORT))
    ok = rep == 0
    if ok:
        s.sendall(upload)
        s.shutdown(socket.SHUT_WR)
        answer = recv_exact(s, 200).decode().strip()
        s.close()
        ok = answer == fingerprint(upload)
    check(f"client half-close: destination sees end, answer still arrives{label}", ok,
          f"rep {rep}")

    s, rep = socks_open(port, request_bytes(atyp=3, addr=NAME.encode(), port=SPEAK_PORT))
    ok = rep == 0
    detail = f"rep {rep}"
    if ok:
        heard = read_to_end(s)  # ends only when the destination's FIN came through
        words = os.urandom(1 << 20)
        s.sendall(words)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(60)
        tail = s.recv(1)  # the relay closes once both directions ended
        s.close()
        speech = bytes(range(256)) * 4096
        ok = heard == fingerprint(speech) and tail == b""
        detail = f"heard {heard}"
        if ok:
            ok = wait_for_spoken(fingerprint(words))
            detail = "destination did not get the client's bytes after its own end"
    check(f"destination half-close: client sees end, its bytes still arrive{label}", ok, detail)
    return 2


SPOKEN_DIR = None


def wait_for_spoken(want, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        for name in os.listdir(SPOKEN_DIR):
            with open(os.path.join(SPOKEN_DIR, name)) as f:
                if f.read() == want:
                    return True
        time.sleep(0.1)
    return False


def check_concurrent(port, count=200):
    barrier = threading.Barrier(count, timeout=120)

    def one(i):
        s, rep = socks_open(port, request_bytes(atyp=3, addr=NAME.encode(), port=HTTP_PORT),
                            timeout=120)
        if rep != 0:
            barrier.abort()
            return f"connection {i}: rep {rep}"
        barrier.wait()  # all connections are open at once from here
        s.sendall(f"GET /files/small HTTP/1.0\r\nHost: {NAME}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(1 << 16):
            data += chunk
        s.close()
        body = data.split(b"\r\n\r\n", 1)[-1]
        return None if body == SMALL else f"connection {i}: {len(body)} bytes"

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        try:
            results = list(pool.map(one, range(count)))
        except threading.BrokenBarrierError:
            results = ["barrier broken"]
    bad = [r for r in results if r]
    check(f"{count} concurrent connections all complete intact", not bad, "; ".join(bad[:5]))
    return count


SMALL = bytes((i * 31 + 7) % 251 for i in range(48 * 1024))


def curl(port, *args):
    return subprocess.run(["curl", "-sS", "--fail", "--max-time", "600", "--socks5-hostname",
                           f"127.0.0.1:{port}", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def check_download(port, files_dir, name, size, label=""):
    path = os.path.join(files_dir, name)
    digest = write_random_file(path, size)
    out = subprocess.run(f"curl -sS --fail --max-time 600 --socks5-hostname 127.0.0.1:{port} "
                         f"http://{NAME}:{HTTP_PORT}/files/{name} | sha256sum", shell=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = out.stdout.decode().split(" ")[0]
    check(f"{size >> 20} MiB download intact{label}", got == digest,
          f"sha256 {got}, want {digest}; {out.stderr.decode().strip()}")
    os.unlink(path)


def check_upload(port, tmp, size, label=""):
    path = os.path.join(tmp, "upload")
    digest = write_random_file(path, size)
    out = curl(port, "-T", path, f"http://{NAME}:{HTTP_PORT}/upload")
    got = out.stdout.decode().strip()
    check(f"{size >> 20} MiB upload intact{label}", got == f"{size} {digest}",
          f"server saw {got!r}; {out.stderr.decode().strip()}")
    os.unlink(path)


def write_random_file(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 22))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


# --- modes ---

def basic(env, binary):
    tunnel = env.start_tunnel(binary)
    port = tunnel.up(env)
    with open(os.path.join(env.dir, "files", "small"), "wb") as f:
        f.write(SMALL)
    silent = []
    waiter = threading.Thread(target=check_never_answering, args=(port, silent))
    waiter.start()
    check_relay_while_replies_go_unread(tunnel, port)
    asked = [q for q in env.dns_queries() if f"query[A] {NAME} from {peer_env.TUNNEL_ADDR}" in q]
    check("the name was resolved by the tunnel's DNS server, through the tunnel", bool(asked),
          "dnsmasq on the peer saw no query for it from the tunnel's address")
    carried = 1
    check_replies(port)
    carried += check_half_close(port)
    carried += check_concurrent(port)
    waiter.join()
    rep, took = silent[0]
    check("never-answering destination gets REP 4 after the 15 s dial deadline",
          rep == 4 and 14 <= took < 25, f"rep {rep} after {took:.1f} s")
    conns = tunnel.conns()
    check("conns counts exactly the connections that got REP 0", conns == carried,
          f"conns {conns}, want {carried}")
    check_down_during_download(env, tunnel, port)
    check("tunnel exits 0 at the end of its input", tunnel.close() == 0)


def bulk(env, binary):
    tunnel = env.start_tunnel(binary)
    port = tunnel.up(env)
    check_download(port, os.path.join(env.dir, "files"), "big", 256 << 20)
    check_upload(port, env.dir, 64 << 20)
    check("two transfers counted", tunnel.conns() == 2)
    check("tunnel exits 0 at the end of its input", tunnel.close() == 0)


IMPAIRMENTS = [
    ("no impairment", ""),
    ("1% loss", "loss=0.01,seed=11"),
    ("5% loss", "loss=0.05,seed=12"),
    ("reordering", "reorder=0.05,seed=13"),
    ("duplication", "duplicate=0.05,seed=14"),
    ("loss, reordering and duplication", "loss=0.02,reorder=0.02,duplicate=0.02,seed=15"),
]


def impaired(env, binary):
    for label, spec in IMPAIRMENTS:
        tunnel = env.start_tunnel(binary, impairment=spec)
        port = tunnel.up(env)
        suffix = f" under {label}"
        check_download(port, os.path.join(env.dir, "files"), "impaired", 16 << 20, suffix)
        check_upload(port, env.dir, 8 << 20, suffix)
        check_half_close(port, suffix)
        counters = tunnel.status()["tunnels"]["t"]
        print(f"     device bytes{suffix}: rx {counters['rxBytes']} tx {counters['txBytes']}")
        tunnel.close()


def main():
    global SPOKEN_DIR
    peer_env.require_root_and_tools(["wireguard-go", "wg", "dnsmasq", "curl", "ip"])
    binary, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    peer_env.clean_up_on_signals()
    env = peer_env.PeerEnv("sk" + mode[:2])
    try:
        env.open()
        SPOKEN_DIR = os.path.join(env.dir, "spoken")
        peer_env.enter_namespace(env.client_ns)
        {"basic": basic, "bulk": bulk, "impaired": impaired}[mode](env, binary)
    except Exception as e:  # a failed set-up or a hung step is a failure, with the reason
        check(f"{mode} ran to the end", False, repr(e))
    finally:
        env.close()
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
