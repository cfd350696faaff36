#!/usr/bin/env python3
"""Reopen events: org.freedesktop.Application.Activate on the helper's session-bus name, with the
caller's process id taken from the bus (run under dbus-run-session, a private bus per test).

    caller (gdbus, pid P) ──session bus──▶ PondrelFeedbackHelper ──stdout──▶ test

1. The helper is inactive, no window is in front, and the caller is not the owner: the reopen is
   ignored and logged.
2. The host says its windows are in front ({"cmd": "active"}): a stranger's call now opens the
   composer, which starts by asking the host for a snapshot.
3. The same call from the owner's own process (ownerPID = P) composes too.
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

NAME = "com.orvanti.PondrelFeedbackHelper"
PATH = "/com/orvanti/PondrelFeedbackHelper"
IGNORED = "reopen ignored: no person behind it (helper inactive, owner not in front)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    args = parser.parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("gdbus"):
        print("SKIP: needs a session bus (dbus-run-session) and gdbus")
        return 77

    with tempfile.TemporaryDirectory(prefix="fui-reopen-") as tmp:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=f"{tmp}/config",
                   XDG_DATA_HOME=f"{tmp}/data", XDG_RUNTIME_DIR=tmp,
                   LOOMSTEAD_FEEDBACK_URL="https://127.0.0.1:9")
        helper = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        pending = b""

        def next_message(timeout=30):
            nonlocal pending
            deadline = time.monotonic() + timeout
            while b"\n" not in pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([helper.stdout], [], [], left)[0]:
                    return None
                data = os.read(helper.stdout.fileno(), 65536)
                if not data:
                    return None
                pending += data
            line, pending = pending.split(b"\n", 1)
            return json.loads(line)

        def caller():
            # A shell that becomes dbus-send once told to: its pid is known before the call.
            return subprocess.Popen(
                ["sh", "-c", f"read go; exec gdbus call --session --dest {NAME} "
                             f"--object-path {PATH} "
                             f"--method org.freedesktop.Application.Activate '{{}}'"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        try:
            deadline = time.monotonic() + 30
            while subprocess.run(["dbus-send", "--session", "--print-reply",
                                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", f"string:{NAME}"],
                                 capture_output=True, text=True).stdout.find("true") < 0:
                assert time.monotonic() < deadline, "the helper's name never came on the bus"
                time.sleep(0.05)
            stranger, second, owner = caller(), caller(), caller()
            helper.stdin.write(json.dumps({"config": {"appKey": "a", "ownerPID": owner.pid}})
                               .encode() + b"\n")
            helper.stdin.flush()
            assert next_message() == {"event": "ready"}, "configured"

            stranger.communicate(b"go\n", timeout=30)
            message = next_message()
            assert message == {"log": IGNORED}, f"a stranger's reopen is ignored: {message}"

            # The call comes over the bus, the word over standard input: the configuration sent
            # after the word is answered only once the word was read, so the call finds it.
            helper.stdin.write(json.dumps({"cmd": "active"}).encode() + b"\n")
            helper.stdin.write(json.dumps({"config": {"appKey": "a", "ownerPID": owner.pid}})
                               .encode() + b"\n")
            helper.stdin.flush()
            assert next_message() == {"event": "ready"}, "configured again"
            second.communicate(b"go\n", timeout=30)
            message = next_message()
            assert message == {"want": "snapshot", "id": 1}, \
                f"with the host in front by its word, a reopen composes: {message}"

            owner.communicate(b"go\n", timeout=30)
            message = next_message()
            assert message == {"want": "snapshot", "id": 2}, f"the owner's reopen composes: {message}"
            print("ok: reopen rule over D-Bus")
            return 0
        except AssertionError as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
        finally:
            helper.stdin.close()
            helper.wait(timeout=5)


if __name__ == "__main__":
    sys.exit(main())
