#!/usr/bin/env python3
"""End to end on a private X server: a screenshot saved while the host's window is in front.

    fake_owner ── X11 window "Velloro", _NET_WM_PID, made _NET_ACTIVE_WINDOW on the root
        ▲ pid as "ownerPID"
    test ──stdin──▶ PondrelFeedbackHelper ── inotify ──▶ <pictures>/Screenshots
         ◀─stdout── logs, snapshot requests      │
                           ▼                     └── files written by the test
                 banner window "Pondrel Feedback" over the owner's window

1. A PNG in the folder: the banner appears over the owner's window (centred, its capsule 34
   points below the window's top) and the host's picture is asked for; with no press it is gone
   after 8 seconds and the log says it was dismissed ("timed out").
2. The next PNG: the banner, then the owner loses the focus: dismissed ("owner went to the
   background").
3. A screen recording and a PNG made a minute ago fire nothing.
4. The next PNG: a click on "Tell us" opens the composer with the host's picture as its tile.
5. A helper started with FEEDBACK_QA_OFFER=1 and FEEDBACK_QA_MUTE=1: the test offer 2 s after
   the configuration and a screenshot are both logged as muted, and no banner shows.
6. A host that says whether it is in front: its word beats _NET_ACTIVE_WINDOW. "active" while
   another window is active: a PNG is offered; the X11 active window coming and going leaves
   the banner alone; "inactive" takes it down ("owner went to the background").
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../app/tests"))
from e2e_helper import Failure, Helper, check, png, wait_for_record  # noqa: E402


def banner_geometry(timeout=20):
    """Position and size of the mapped banner window, or None when it is not on screen."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pondrel Feedback$"],
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]],
                                   capture_output=True, text=True).stdout
            values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
        time.sleep(0.05)
    return None


def banner_gone(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if banner_geometry(timeout=0.01) is None:
            return True
        time.sleep(0.1)
    return False


def wait_for_log(helper, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in helper.logs:
        left = deadline - time.monotonic()
        check(left > 0, f"no log {text!r}; logs: {helper.logs}")
        try:
            message = helper.next_message(min(left, 0.2))
            check(False, f"unexpected message {message}")
        except Failure as failure:
            if "no protocol message" not in str(failure):
                raise


def answer_snapshot(helper, picture):
    message = helper.next_message(20)
    check(message.get("want") == "snapshot", f"expected a snapshot request, got {message}")
    helper.send(json.dumps({"id": message["id"], "snapshot": base64.b64encode(picture).decode()}))


def write(path, data, age=0):
    """Writes next to the folder, then moves the file in, as screenshot tools do."""
    staged = os.path.join(os.path.dirname(os.path.dirname(path)), os.path.basename(path) + ".part")
    with open(staged, "wb") as f:
        f.write(data)
    if age:
        then = time.time() - age
        os.utime(staged, (then, then))
    os.rename(staged, path)


def report_failure(failure, helper):
    print(f"FAIL: {failure}", file=sys.stderr)
    if helper:
        print("helper log:\n  " + "\n  ".join(helper.logs), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--owner", required=True)
    args = parser.parse_args()
    if not shutil.which("xdotool"):
        print("SKIP: xdotool is not installed")
        return 77

    with tempfile.TemporaryDirectory(prefix="offers-e2e-") as tmp:
        folder = os.path.join(tmp, "Pictures", "Screenshots")
        os.makedirs(folder)
        os.makedirs(os.path.join(tmp, "config"))
        with open(os.path.join(tmp, "config", "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_PICTURES_DIR="{tmp}/Pictures"\n')
        record = os.path.join(tmp, "record.jsonl")
        script = os.path.join(tmp, "driver.json")
        with open(script, "w") as f:
            json.dump({"record": record,
                       "composers": [[{"waitFor": "feedback.send"}, {"recordPictures": True}]]}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update({"XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                    "XDG_DATA_HOME": os.path.join(tmp, "data"),
                    "XDG_RUNTIME_DIR": tmp,
                    "FEEDBACK_TEST_DRIVER": script,
                    "LOOMSTEAD_FEEDBACK_URL": "https://127.0.0.1:9"})
        env.pop("FEEDBACK_QA_MUTE", None)

        owner = subprocess.Popen([args.owner], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        helper = None
        try:
            check(owner.stdout.readline().startswith("ready"), "the stand-in host did not start")

            def tell_owner(command):
                owner.stdin.write(command + "\n")
                owner.stdin.flush()
                check(owner.stdout.readline().strip() == "ok", "the stand-in host did not answer")

            helper = Helper([args.helper], env)
            configuration = {"appKey": "offers-e2e", "ingestKey": "k", "productName": "Velloro",
                             "ownerPID": owner.pid}
            helper.send(json.dumps({"config": configuration}))
            check(helper.next_message() == {"event": "ready"}, "no ready event")
            host_picture = png(320, 200, (20, 140, 90))

            # 1. Banner over the owner's window, gone after 8 s.
            written = time.monotonic()
            write(os.path.join(folder, "Screenshot 1.png"), png(64, 40, (200, 30, 30)))
            answer_snapshot(helper, host_picture)
            check("screenshot detected (file)" in helper.logs, f"not detected: {helper.logs}")
            check("screenshot: taken, feedback offered" in helper.logs, f"not offered: {helper.logs}")
            geometry = banner_geometry()
            seen = time.monotonic()
            check(geometry is not None, "no banner on screen")
            x, y, width, height = geometry
            check((width, height) == (528, 108), f"banner size {width}x{height}")
            check(x + width / 2 == 100 + 1000 / 2, f"banner not centred over the owner: x={x}")
            check(y + 12 == 80 + 34, f"capsule not 34 points below the owner's top: y={y}")
            shots = os.environ.get("OFFERS_SCREENSHOTS")
            if shots:
                os.makedirs(shots, exist_ok=True)
                subprocess.run(["import", "-window", "root", "-crop", "1000x200+100+80",
                                os.path.join(shots, "offers-banner-x11.png")], check=False)
            wait_for_log(helper, "feedback: banner dismissed (timed out)", timeout=30)
            # The time-out starts after the file was written and before the banner was seen, so
            # neither bound moves on a slow machine.
            since_written, since_seen = time.monotonic() - written, time.monotonic() - seen
            check(since_written >= 7 and since_seen <= 12,
                  f"dismissed {since_written:.1f} s after the screenshot instead of 8")
            check(banner_gone(10), "the banner stayed on screen after the time-out")

            # 2. The owner goes to the background while the banner shows.
            write(os.path.join(folder, "Screenshot 2.png"), png(64, 40, (30, 30, 200)))
            answer_snapshot(helper, host_picture)
            check(banner_geometry() is not None, "no banner for the second screenshot")
            tell_owner("resign")
            wait_for_log(helper, "feedback: banner dismissed (owner went to the background)")
            check(banner_gone(10), "the banner stayed after the owner resigned")
            tell_owner("activate")
            second = time.monotonic()

            # 3. Neither a recording nor an old picture fires.
            detected = helper.logs.count("screenshot detected (file)")
            write(os.path.join(folder, "Recording.mp4"), b"\0\0\0\x20ftypisom\0\0\0\0" + b"\0" * 64)
            write(os.path.join(folder, "Old.png"), png(64, 40, (1, 2, 3)), age=60)
            time.sleep(max(0.0, 4.5 - (time.monotonic() - second)))
            helper.no_message(0.5)
            check(helper.logs.count("screenshot detected (file)") == detected,
                  f"a recording or an old file fired: {helper.logs}")

            # 4. "Tell us" by a click opens the composer with the host's picture.
            write(os.path.join(folder, "Screenshot 3.png"), png(64, 40, (30, 200, 30)))
            answer_snapshot(helper, host_picture)
            geometry = banner_geometry()
            check(geometry is not None, "no banner for the third screenshot")
            x, y, width, height = geometry
            # The host's picture replaces the window snapshot as its answer is read; the "ready"
            # for a configuration sent after it says that happened before the click.
            helper.send(json.dumps({"config": configuration}))
            check(helper.next_message() == {"event": "ready"}, "no ready event")
            pill = (x + width - 34 - 14 - 26 - 12 - 30, y + 12 + 27)
            subprocess.run(["xdotool", "mousemove", str(pill[0]), str(pill[1]), "click", "1"],
                           check=True)
            wait_for_log(helper, "feedback: opening the sheet (comment + optional diagnostics)")
            entry = wait_for_record(record, lambda e: "pictures" in e, "the composer's pictures")
            tiles = entry["pictures"]
            check(len(tiles) == 1 and tiles[0]["sha256"] == hashlib.sha256(host_picture).hexdigest(),
                  f"the composer does not hold the host's picture: {tiles}")
            check(banner_gone(10), "the banner stayed after Tell us")
            helper.process.stdin.close()
            helper.process.wait(10)

            # 5. The test switches.
            helper = Helper([args.helper], dict(env, FEEDBACK_QA_OFFER="1", FEEDBACK_QA_MUTE="1"))
            helper.send(json.dumps({"config": {"appKey": "offers-e2e", "ownerPID": owner.pid}}))
            check(helper.next_message() == {"event": "ready"}, "no ready event")
            wait_for_log(helper, "screenshot: feedback banner MUTED", timeout=5)
            write(os.path.join(folder, "Screenshot 4.png"), png(64, 40, (90, 90, 90)))
            deadline = time.monotonic() + 5
            while helper.logs.count("screenshot: feedback banner MUTED") < 2:
                check(time.monotonic() < deadline, f"the screenshot was not muted: {helper.logs}")
                helper.no_message(0.1)
            check(banner_geometry(timeout=0.3) is None, "a muted helper showed the banner")
            helper.process.stdin.close()
            helper.process.wait(10)

            # 6. The host's word on focus.
            tell_owner("resign")
            helper = Helper([args.helper], env)
            # The word goes ahead of the configuration: the helper reads its input in order, so
            # the "ready" says the word was taken before the screenshot can reach the folder.
            helper.send(json.dumps({"cmd": "active"}))
            helper.send(json.dumps({"config": {"appKey": "offers-e2e-focus", "ownerPID": owner.pid}}))
            check(helper.next_message() == {"event": "ready"}, "no ready event")
            write(os.path.join(folder, "Screenshot 5.png"), png(64, 40, (200, 200, 30)))
            answer_snapshot(helper, host_picture)
            check("screenshot: taken, feedback offered" in helper.logs,
                  f"the host's word was not taken: {helper.logs}")
            check(banner_geometry() is not None, "no banner while the host says it is in front")
            tell_owner("activate")
            tell_owner("resign")
            helper.no_message(0.5)
            check(not any("dismissed" in line for line in helper.logs),
                  f"an X11 activation took the banner down: {helper.logs}")
            helper.send(json.dumps({"cmd": "inactive"}))
            wait_for_log(helper, "feedback: banner dismissed (owner went to the background)")
            check(banner_gone(10), "the banner stayed after the host went to the back")
        except Failure as failure:
            report_failure(failure, helper)
            return 1
        finally:
            if helper and helper.process.poll() is None:
                helper.process.stdin.close()
                helper.process.wait(10)
            owner.stdin.close()
            owner.wait(10)
    print("offers end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
