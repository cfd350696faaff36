#!/usr/bin/env python3
"""End to end on a Wayland session: the offer as a desktop notification.

    weston (headless, socket of its own) ◀── PondrelFeedbackHelper (QT_QPA_PLATFORM=wayland,
                                                  │ no DISPLAY)   ──HTTPS──▶ feedback-service
    private session bus ◀─────────────────────────┘
        └── dunst on the private Xvfb this test runs on, a left click invoking the default action

1. The host says it is in front; a PNG lands in the screenshot folder: the helper sends Notify
   with the banner's texts and the actions "Tell us" (default) and "Dismiss"; dunst shows it.
2. A click on the notification: the composer opens on weston with the host's picture; a
   screenshot of weston is saved; Send reaches the local service.
3. The next PNG, closed by hand (a right click in dunst): dismissed as by the cross ("user").
4. The next PNG, left alone: after 8 s the helper closes the notification (CloseNotification),
   logs "timed out", and dunst's window is gone.
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../app/tests"))
from e2e_helper import Failure, Helper, check, png, wait_for_record  # noqa: E402
from e2e_offers import answer_snapshot, report_failure, wait_for_log, write  # noqa: E402

DUNSTRC = """[global]
    mouse_left_click = do_action, close_current
    mouse_right_click = close_current
    geometry = "400x5-10+10"
    font = DejaVu Sans 10
[urgency_normal]
    timeout = 0
"""


class Processes:
    """Children in process groups of their own, ended on every exit of the test."""

    def __init__(self):
        self.children = []

    def start(self, command, **options):
        child = subprocess.Popen(command, start_new_session=True, **options)
        self.children.append(child)
        return child

    def stop_all(self):
        for child in reversed(self.children):
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
        for child in reversed(self.children):
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait(5)


def wait_until(probe, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def bus_has(address, name):
    answer = subprocess.run(["gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus",
                             "--method", "org.freedesktop.DBus.NameHasOwner", name],
                            capture_output=True, text=True, timeout=30)
    return answer.stdout.strip() == "(true,)"


def dunst_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Dunst"],
                           capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def geometry(window):
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                           capture_output=True, text=True, timeout=30).stdout
    values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def calls_seen(monitor_log, member):
    """The method calls of `member` that dbus-monitor printed, each as its text block."""
    with open(monitor_log) as f:
        blocks = f.read().split("\nmethod call ")
    return [b for b in blocks if f"member={member}" in b.split("\n", 1)[0]]


def save_weston_screen(shots, tmp, env, name):
    """weston's own picture of its screen (its --debug screenshooter) into the shots folder."""
    if not shots:
        return
    time.sleep(0.5)  # the window's first frames
    before = set(os.listdir(tmp))
    subprocess.run(["weston-screenshooter"], cwd=tmp, env=env, check=False, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    taken = [n for n in set(os.listdir(tmp)) - before if n.startswith("wayland-screenshot")]
    check(taken, "weston saved no screenshot")
    os.makedirs(shots, exist_ok=True)
    shutil.move(os.path.join(tmp, taken[0]), os.path.join(shots, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--service", required=True)
    args = parser.parse_args()
    for tool in ("weston", "dunst", "dbus-daemon", "dbus-monitor", "gdbus", "xdotool"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return 77
    if not os.environ.get("DISPLAY"):
        print("SKIP: no X display for the notification service")
        return 77

    processes = Processes()
    helper = None
    with tempfile.TemporaryDirectory(prefix="offers-wayland-") as tmp:
        os.chmod(tmp, 0o700)
        try:
            folder = os.path.join(tmp, "Pictures", "Screenshots")
            os.makedirs(folder)
            os.makedirs(os.path.join(tmp, "config"))
            with open(os.path.join(tmp, "config", "user-dirs.dirs"), "w") as f:
                f.write(f'XDG_PICTURES_DIR="{tmp}/Pictures"\n')

            # The session bus, and a monitor that prints every call to the notification service.
            bus = processes.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            address = bus.stdout.readline().strip()
            check(address, "the session bus did not start")
            monitor_log = os.path.join(tmp, "monitor.txt")
            with open(monitor_log, "w") as log:
                processes.start(["dbus-monitor", "--address", address,
                                 "interface='org.freedesktop.Notifications'"], stdout=log,
                                stderr=subprocess.DEVNULL)

            base_env = {k: v for k, v in os.environ.items()
                        if not k.startswith(("DBUS_", "WAYLAND_", "QT_QPA"))}
            base_env.update({"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": tmp})

            dunstrc = os.path.join(tmp, "dunstrc")
            with open(dunstrc, "w") as f:
                f.write(DUNSTRC)
            processes.start(["dunst", "-config", dunstrc], env=base_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: bus_has(address, "org.freedesktop.Notifications"),
                       "dunst on the private bus")

            socket = f"wl-offers-{os.getpid()}"
            weston_env = {k: v for k, v in base_env.items() if k != "DISPLAY"}
            with open(os.path.join(tmp, "weston.log"), "w") as log:
                processes.start(["weston", "--backend=headless-backend.so", "--use-pixman",
                                 f"--socket={socket}", "--width=1280", "--height=800", "--debug",
                                 "--idle-time=0"], env=weston_env, stdout=log, stderr=log)
            wait_until(lambda: os.path.exists(os.path.join(tmp, socket)), "weston's socket")

            service_dir = os.path.join(tmp, "service")
            port_file = os.path.join(tmp, "port")
            processes.start([args.service, "--dir", service_dir, "--port", "0",
                             "--port-file", port_file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            port = wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                              "the feedback service")

            record = os.path.join(tmp, "record.jsonl")
            go_send = os.path.join(tmp, "go-send")
            go_markup = os.path.join(tmp, "go-markup")
            script = os.path.join(tmp, "driver.json")
            with open(script, "w") as f:
                json.dump({"record": record, "composers": [[
                    {"waitFor": "feedback.send"}, {"recordPictures": True},
                    {"click": "feedback.picture.0"}, {"waitFor": "feedback.markup.canvas"},
                    {"record": "feedback.markup.cancel"}, {"waitForFile": go_markup},
                    {"click": "feedback.markup.cancel"},
                    {"type": "feedback.message.editor", "text": "Offered on Wayland."},
                    {"record": "feedback.message.editor"},
                    {"waitForFile": go_send},
                    {"click": "feedback.send"},
                    {"waitFor": "feedback.code"}, {"record": "feedback.code"},
                    {"recordWhenClosed": "composer"}, {"click": "feedback.done"}]]}, f)
            env = dict(weston_env)
            env.update({"QT_QPA_PLATFORM": "wayland",
                        "WAYLAND_DISPLAY": socket,
                        # Headless weston has no seat; Qt's Wayland text input then crashes on
                        # the test driver's key events, so Qt's plain input context is used.
                        "QT_IM_MODULE": "none",
                        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                        "XDG_DATA_HOME": os.path.join(tmp, "data"),
                        "XDG_STATE_HOME": os.path.join(tmp, "state"),
                        "LOOMSTEAD_FEEDBACK_URL": f"https://127.0.0.1:{port}",
                        "LOOMSTEAD_ACCOUNT_URL": f"https://127.0.0.1:{port}",
                        "LOOMSTEAD_CA_FILE": os.path.join(service_dir, "ca.pem"),
                        "FEEDBACK_TEST_DRIVER": script,
                        "FEEDBACK_REDUCE_MOTION": "1"})
            env.pop("FEEDBACK_QA_MUTE", None)
            helper = Helper([args.helper], env)
            # The word goes ahead of the configuration: the helper reads its input in order, so
            # the "ready" says the word was taken before the first screenshot reaches the folder.
            helper.send(json.dumps({"cmd": "active"}))
            helper.send(json.dumps({"config": {"appKey": "offers-wayland", "ingestKey": "k",
                                               "productName": "Velloro", "ownerPID": os.getpid()}}))
            check(helper.next_message() == {"event": "ready"}, "no ready event")
            host_picture = png(320, 200, (20, 140, 90))

            # 1. The notification, with both actions.
            write(os.path.join(folder, "Screenshot 1.png"), png(64, 40, (200, 30, 30)))
            answer_snapshot(helper, host_picture)
            first = time.monotonic()  # the helper fired before it asked for the picture
            check("screenshot: taken, feedback offered" in helper.logs, f"not offered: {helper.logs}")
            windows = wait_until(dunst_windows, "the notification on screen")
            notify = wait_until(lambda: calls_seen(monitor_log, "Notify"), "the Notify call")[0]
            for text in ('"Screenshot taken"', '"default"', '"Tell us"', '"dismiss"', '"Dismiss"'):
                check(text in notify, f"Notify lacks {text}: {notify}")
            shots = os.environ.get("OFFERS_SCREENSHOTS")
            if shots:
                os.makedirs(shots, exist_ok=True)
                subprocess.run(["import", "-window", "root", "-crop", "420x120+850+0",
                                os.path.join(shots, "offers-notification-dunst.png")], check=False)

            # 2. A click on it opens the composer with the host's picture; Send reaches the service.
            x, y, width, height = geometry(windows[0])
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                            "click", "1"], check=True, timeout=30)
            wait_for_log(helper, "feedback: opening the sheet (comment + optional diagnostics)")
            tiles = wait_for_record(record, lambda e: "pictures" in e, "the composer's pictures")
            tiles = tiles["pictures"]
            check(len(tiles) == 1 and tiles[0]["sha256"] == hashlib.sha256(host_picture).hexdigest(),
                  f"the composer does not hold the host's picture: {tiles}")
            check(not dunst_windows(), "the notification stayed after Tell us")
            # The markup sheet over the composer, then the composer with the typed message.
            wait_for_record(record, lambda e: e.get("name") == "feedback.markup.cancel",
                            "the markup sheet")
            save_weston_screen(shots, tmp, env, "offers-markup-wayland.png")
            open(go_markup, "w").close()
            wait_for_record(record, lambda e: e.get("name") == "feedback.message.editor",
                            "the typed message")
            save_weston_screen(shots, tmp, env, "offers-composer-wayland.png")
            open(go_send, "w").close()
            code = wait_for_record(record, lambda e: e.get("name") == "feedback.code", "the code")
            reports = os.listdir(os.path.join(service_dir, "reports"))
            check(len(reports) == 1, f"one report stored: {reports}")
            stored = json.load(open(os.path.join(service_dir, "reports", reports[0])))
            check(stored["code"] == code["text"], "the success view shows the service's code")
            check(stored["document"].get("message") == "Offered on Wayland.", "the message went")
            wait_for_record(record, lambda e: e.get("closed") == "composer", "the composer closing")

            # 3. Closed by hand.
            time.sleep(max(0.0, 4.5 - (time.monotonic() - first)))  # past the 4 s fire guard
            write(os.path.join(folder, "Screenshot 2.png"), png(64, 40, (30, 30, 200)))
            answer_snapshot(helper, host_picture)
            second = time.monotonic()
            windows = wait_until(dunst_windows, "the second notification")
            x, y, width, height = geometry(windows[0])
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                            "click", "3"], check=True, timeout=30)
            wait_for_log(helper, "feedback: banner dismissed (user)")
            wait_until(lambda: not dunst_windows(), "the closed notification to go")

            # 4. Left alone, the next offer is closed by the helper after 8 s.
            time.sleep(max(0.0, 4.5 - (time.monotonic() - second)))
            written = time.monotonic()
            write(os.path.join(folder, "Screenshot 3.png"), png(64, 40, (30, 200, 200)))
            answer_snapshot(helper, host_picture)
            wait_until(dunst_windows, "the third notification")
            seen = time.monotonic()
            wait_for_log(helper, "feedback: banner dismissed (timed out)", timeout=30)
            # The time-out starts after the file was written and before dunst showed it, so
            # neither bound moves on a slow machine.
            since_written, since_seen = time.monotonic() - written, time.monotonic() - seen
            check(since_written >= 7 and since_seen <= 12,
                  f"dismissed {since_written:.1f} s after the screenshot instead of 8")
            wait_until(lambda: not dunst_windows(), "the notification to go")
            check(calls_seen(monitor_log, "CloseNotification"), "no CloseNotification call")
        except Failure as failure:
            report_failure(failure, helper)
            return 1
        finally:
            if helper and helper.process.poll() is None:
                helper.process.stdin.close()
                try:
                    helper.process.wait(10)
                except subprocess.TimeoutExpired:
                    helper.process.kill()
                    helper.process.wait(5)
            processes.stop_all()
    print("offers on Wayland end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
