#!/usr/bin/env python3
"""The offer banner through the accessibility interface, as a screen-reader user meets it.

    fake_owner ── X11 window, _NET_ACTIVE_WINDOW          (private Xvfb, session and a11y buses)
    test ── AT-SPI client ──▶ PondrelFeedbackHelper ── inotify ──▶ <pictures>/Screenshots

1. A screenshot: the banner's title "Screenshot taken", its rewards line and both buttons are on
   the accessibility bus, each fully inside the banner window.
2. "Dismiss" pressed through its action closes it as the cross does (log: "user").
3. The next screenshot: "Share an idea or report a problem" (the "Tell us" pill) pressed through
   its action opens the composer, whose tile is the host's picture.
"""
import argparse
import base64
import os
import subprocess
import sys
import tempfile
import time

from atspi_harness import Desktop, Failure, check
from feedback_session import FeedbackSession, png_bytes

TELL_US = "Share an idea or report a problem"


def inside(inner, outer):
    ix, iy, iw, ih = inner
    ox, oy, ow, oh = outer
    return ix >= ox and iy >= oy and ix + iw <= ox + ow and iy + ih <= oy + oh


def answer_snapshot(session, picture):
    want = session.next_message()
    check(want.get("want") == "snapshot", f"snapshot request expected: {want}")
    session.send({"id": want["id"], "snapshot": base64.b64encode(picture).decode()})


def wait_for_log(session, text, timeout=5):
    """Reads the helper's output until the log line arrives; nothing but logs may come."""
    deadline = time.monotonic() + timeout
    while text not in session.logs:
        check(time.monotonic() < deadline, f"no log {text!r}: {session.logs}")
        try:
            message = session.next_message(0.2)
        except Failure:
            continue
        raise Failure(f"unexpected message {message}")


def screenshot(folder, name, rgb):
    staged = os.path.join(os.path.dirname(folder), name + ".part")
    with open(staged, "wb") as f:
        f.write(png_bytes(64, 40, rgb))
    os.rename(staged, os.path.join(folder, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--owner", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="banner-atspi-") as tmp, Desktop() as desktop:
        folder = os.path.join(tmp, "Pictures", "Screenshots")
        os.makedirs(folder)
        config = os.path.join(tmp, "config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_PICTURES_DIR="{tmp}/Pictures"\n')
        owner = desktop.launch([args.owner], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
        check(owner.stdout.readline().startswith("ready"), "the stand-in host did not start")
        host_picture = png_bytes(320, 200, (20, 140, 90))

        with FeedbackSession(desktop, args.helper, args.service,
                             config={"ownerPID": owner.pid},
                             env={"XDG_CONFIG_HOME": config}) as session:
            app = session.app

            # 1. What the banner offers, all on screen.
            screenshot(folder, "Screenshot 1.png", (200, 30, 30))
            answer_snapshot(session, host_picture)
            banner = desktop.wait_until(
                lambda: next(iter(app.find_all(name="Pondrel Feedback")), None), "the banner")
            frame = banner.extents()
            for role, name in (("notification", "Screenshot taken"),
                               ("label", "Screenshot taken"),
                               ("label", "Ideas we build and bugs we confirm earn $10."),
                               ("push button", TELL_US), ("push button", "Dismiss")):
                node = desktop.wait_until(lambda: banner.find(role=role, name=name), name)
                check(inside(node.extents(), frame), f"{name!r} is cut off: {node.extents()} "
                      f"outside {frame}")
            check("Press" in banner.find(role="push button", name=TELL_US).action_names(),
                  "Tell us offers no press action")

            # 2. Dismiss through its action.
            banner.find(role="push button", name="Dismiss").do("Press")
            wait_for_log(session, "feedback: banner dismissed (user)")
            desktop.wait_until(lambda: not app.find_all(name="Pondrel Feedback"),
                               "the banner to go")
            time.sleep(4.2)  # one firing in 4 seconds

            # 3. Tell us through its action opens the composer with the host's picture.
            screenshot(folder, "Screenshot 2.png", (30, 30, 200))
            answer_snapshot(session, host_picture)
            tell_us = desktop.wait_until(lambda: app.find(role="push button", name=TELL_US),
                                         "Tell us")
            # The host's picture replaces the window snapshot as its answer is read; the "ready"
            # for a configuration sent after it says that happened before the press.
            session.send({"config": session.config})
            check(session.next_message() == {"event": "ready"}, "no ready event")
            tell_us.do("Press")
            composer = session.composer()
            desktop.wait_until(lambda: composer.find_all(name="This screen picture"),
                               "the host's picture in the composer")
            check(not app.find_all(name="Pondrel Feedback"), "the banner stayed after Tell us")
            wait_for_log(session, "feedback: opening the sheet (comment + optional diagnostics)")
        owner.stdin.close()
    print("banner through AT-SPI: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
