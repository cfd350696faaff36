"""The control protocol of a real `tunnel` process: exact replies, strict decoding, concurrent
requests and the end of input. Needs no privileges: "up" requests go to a silent local port."""

import re
import resource
import subprocess
import sys
import time

from helper_process import Helper, timed

TUNNEL = sys.argv[1]
KEY = "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9ZC0s="  # any 32 bytes
SILENT = "127.0.0.1:9"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def up_request(**over):
    r = {"op": "up", "name": "t", "privateKey": KEY, "peerPublicKey": KEY, "endpoint": SILENT,
         "address": "10.64.0.2/32", "dns": "10.64.0.1"}
    r.update(over)
    return r


def test_version():
    # Standard input stays open: the helper must not wait for it.
    p = subprocess.Popen([TUNNEL, "--version", "ignored"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        out = p.stdout.read()
        rc = p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
        p.stdin.close()
    check(out == b"1.0.0\n" and rc == 0, f"--version printed {out!r}")


def test_exchanges():
    h = Helper([TUNNEL])
    try:
        hello = h.request({"id": 7, "op": "hello"})
        check(hello == {"id": 7, "ok": True, "version": "1.0.0", "pid": h.proc.pid},
              f"hello reply {hello}")
        st = h.request({"id": 8, "op": "status"})
        check(st["tunnels"] == {} and st["ok"] and abs(st["now"] - time.time()) < 5,
              f"empty status {st}")
        bad_lines = [b"", b"[]", b"42", b'"op"', b"{", b'{"id":1.5,"op":"hello"}',
                     b'{"id":9223372036854775808}', b'{"op":"up","mtu":"1280"}',
                     b'{"op":5}', b'{"id":1} trailing', b'{"waitMs":true}',
                     b"[" * 100000]
        for line in bad_lines:
            h.send_raw(line + b"\n")
            r = h.reply()
            check(r == {"ok": False, "error": "bad json"}, f"{line[:40]!r} gave {r}")
        h.send_raw(b"null\r\n")
        check(h.reply() == {"id": 0, "ok": False, "error": "unknown op "}, "null line")
        check(h.request({"id": -9223372036854775808, "op": "UP"}) ==
              {"id": -9223372036854775808, "ok": False, "error": "unknown op UP"}, "case of op")
        check(h.request({"id": 3, "op": "down", "name": "never", "extra": [1]}) ==
              {"id": 3, "ok": True, "name": "never", "was": False}, "down of unknown name")
        errors = [
            ({"name": ""}, "name required"),
            ({"privateKey": KEY[:-4], "dns": ""},
             "private key: not a 32-byte base64 WireGuard key"),
            ({"peerPublicKey": KEY + "AAAA"}, "peer public key: not a 32-byte base64 WireGuard key"),
            ({"endpoint": "peer.example:51820"}, "endpoint must be ip:port: "),
            ({"endpoint": " 127.0.0.1:9"}, "endpoint must be ip:port: "),
            ({"address": "10.64.0"}, "address: "),
            ({"dns": "10.64.0.1, nameserver"}, "dns: "),
            ({"dns": " , ,"}, "at least one DNS server is required (names resolve over the tunnel only)"),
        ]
        for over, text in errors:
            r = h.request(up_request(id=11, **over))
            exact = not text.endswith(": ")
            got = r.get("error", "")
            ok = (got == text) if exact else (got.startswith(text) and len(got) > len(text))
            check(not r["ok"] and ok and r["id"] == 11, f"{over} gave {r}")
            check(KEY not in got, "a key appeared in an error")

        # A hello sent while an "up" waits for its handshake is answered first.
        h.send(up_request(id=20, waitMs=1500))
        h.send({"id": 21, "op": "hello"})
        first = h.reply()
        check(first["id"] == 21, f"hello waited behind up: {first}")
        r, took = timed(lambda: h.reply())
        check(r == {"id": 20, "ok": False, "error": "no WireGuard handshake from " + SILENT},
              f"silent peer gave {r}")
        check(h.request({"op": "status"})["tunnels"] == {}, "failed up left a tunnel")
        check(KEY.encode() not in h.stderr().encode(), "key on stderr")
    finally:
        rc = h.close_input()
        check(rc == 0, f"exit status {rc} at end of input")


def test_end_of_input_with_pending_up():
    h = Helper([TUNNEL])
    h.send(up_request(waitMs=9223372036854775807))  # must not overflow the clock
    time.sleep(0.3)
    check(h.request({"id": 1, "op": "hello"})["ok"], "helper stuck behind a long wait")
    (rc, took) = timed(lambda: h.close_input())
    check(rc == 0 and took < 5, f"end of input during an up: rc={rc} after {took:.1f}s")


def test_end_of_input_with_many_pending_ups():
    # Each pending up holds a handshake wait and a DNS lookup inside its stack; all of them must
    # be wound down before the stacks go away (the sanitizer build reports any use after free).
    h = Helper([TUNNEL])
    for i in range(200):
        h.send(up_request(id=i, name=f"t{i}", waitMs=60000))
    time.sleep(0.2)
    (rc, took) = timed(lambda: h.close_input(timeout=30))
    err = h.stderr()
    check(rc == 0 and took < 10, f"200 pending ups at end of input: rc={rc} after {took:.1f}s")
    check("Sanitizer" not in err, "sanitizer report at end of input:\n" + err[:3000])


def test_host_that_stops_reading_replies():
    # Nobody reads standard output: replies queue up to a bound, then are dropped and counted,
    # and the helper keeps serving (it still ends at once at end of input).
    p = subprocess.Popen([TUNNEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        p.stdin.write(b'{"op":"hello"}\n' * 60000)
        p.stdin.close()
        rc = p.wait(timeout=20)
        err = p.stderr.read().decode()
    except subprocess.TimeoutExpired:
        rc, err = "none: still running 20 s after the end of input", ""
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    check(rc == 0, f"unread replies: rc={rc}")
    check(re.search(r"\b\d+ replies dropped", err) is not None, f"no count of dropped replies: {err!r}")


def test_overlong_line_ends_the_helper():
    # Input stays open: the helper must end on its own, whether or not the line has ended.
    for what, tail in (("ended", b'"}\n'), ("unterminated", b"")):
        h = Helper([TUNNEL])
        h.send_raw(b'{"op":"hello","pad":"' + b"x" * (1 << 20) + tail)
        try:
            rc = h.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = "still running"
        finally:
            h.kill()
        check(rc == 0, f"overlong line, {what}: rc={rc}")
    h2 = Helper([TUNNEL])
    r = h2.request({"op": "hello", "pad": "x" * ((1 << 20) - 40)})
    check(r["ok"], "a line just under 1 MiB was refused")
    h2.close_input()


def test_last_line_without_newline():
    out = subprocess.run([TUNNEL], input=b'{"id":5,"op":"hello"}', capture_output=True, timeout=10)
    check(out.returncode == 0 and b'"id":5' in out.stdout, f"last line: {out.stdout!r}")


def test_open_files_limit_raised_to_its_ceiling():
    # Every relay holds a socket: a host that starts the helper under a soft limit of 256 must
    # not cap it at 256 connections when the hard limit allows more.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    soft = min(256, hard)
    p = subprocess.Popen([TUNNEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                               (soft, hard)))
    try:
        p.stdin.write(b'{"id":1,"op":"hello"}\n')
        p.stdin.flush()
        p.stdout.readline()
        with open(f"/proc/{p.pid}/limits") as f:
            row = next(line for line in f if line.startswith("Max open files"))
        limit = row.split()[3]
        want = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        check(limit == want, f"open-files soft limit {limit}, hard {want}")
    finally:
        p.stdin.close()
        p.wait(timeout=10)


for t in [test_version, test_exchanges, test_end_of_input_with_pending_up,
          test_end_of_input_with_many_pending_ups, test_host_that_stops_reading_replies,
          test_overlong_line_ends_the_helper, test_last_line_without_newline,
          test_open_files_limit_raised_to_its_ceiling]:
    t()
print("protocol:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
