#!/usr/bin/python3
"""The helper takes its face from the desktop's word, on a private X display and session bus.

1. The real desktop portal with its GTK backend, reading the GNOME setting through dconf:
   prefer dark opens a dark composer; switching the desktop to light while it is open turns the
   same window light. Both faces are written to the screenshots folder.
2. No portal on the bus, and a portal that takes the call and never answers: the composer opens
   with the platform's own face (light), as it did before the desktop was asked.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from atspi_harness import Desktop, Failure, Skip, check, marked_processes
from feedback_session import FeedbackSession, png_bytes

PORTAL = "/usr/libexec/xdg-desktop-portal"
GTK_BACKEND = "/usr/libexec/xdg-desktop-portal-gtk"
DCONF = "/usr/libexec/dconf-service"

# Owns the portal's name and holds every ReadAll call unanswered.
SILENT_PORTAL = """
from gi.repository import Gio, GLib
XML = '''<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/>
</method></interface></node>'''
held = []
def call(connection, sender, path, interface, method, parameters, invocation):
    held.append(invocation)
    print("held", flush=True)
def bus(connection, name):
    connection.register_object("/org/freedesktop/portal/desktop",
                               Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", 0, bus,
                 lambda connection, name: print("owned", flush=True), None)
GLib.MainLoop().run()
"""


def lightness(desktop, window, path):
    """Mean lightness (0 to 1) of the window as the X server shows it; the image kept at path."""
    x, y, width, height = window.extents()
    subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    path], env=desktop.env, check=True, timeout=30)
    mean = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]",
                           "info:"], capture_output=True, text=True, check=True, timeout=30)
    return float(mean.stdout)


def face(desktop, window, path, dark, what):
    """Waits for the window to show the dark or light face; returns the last lightness."""
    seen = []

    def shows():
        seen.append(lightness(desktop, window, path))
        return seen[-1] < 0.35 if dark else seen[-1] > 0.75

    try:
        desktop.wait_until(shows, what, timeout=10)
    except Failure:
        raise Failure(f"{what}: lightness {seen[-3:]}")
    return seen[-1]


def gsettings(desktop, scheme):
    subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", scheme],
                   env=desktop.env, check=True, timeout=30)


def portal_says(desktop):
    """The portal's color-scheme, which also starts it as a desktop session has it running."""
    answer = subprocess.run(
        ["gdbus", "call", "--session", "--timeout", "30", "--dest",
         "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
         "--method", "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance",
         "color-scheme"], env=desktop.env, capture_output=True, text=True, timeout=40)
    return answer.stdout.strip()


def opened(session):
    start = time.monotonic()
    window = session.compose(snapshot=png_bytes(320, 200))
    return window, time.monotonic() - start


def real_portal(args, folder):
    for program in (PORTAL, GTK_BACKEND, DCONF):
        if not os.access(program, os.X_OK):
            raise Skip(f"{program} is not installed (xdg-desktop-portal-gtk, dconf-service)")
    with tempfile.TemporaryDirectory(prefix="appearance-desktop-") as home:
        # The desktop's services take their settings from the bus's environment.
        saved = dict(os.environ)
        os.environ.update({"XDG_CONFIG_HOME": home, "XDG_CURRENT_DESKTOP": "GNOME",
                           "GSETTINGS_BACKEND": "dconf"})
        try:
            with Desktop(services=True) as desktop:
                gsettings(desktop, "prefer-dark")
                said = portal_says(desktop)
                check(said == "(<<uint32 1>>,)", f"the portal says prefer dark: {said!r}")
                with FeedbackSession(desktop, args.helper, args.service) as session:
                    window, seconds = opened(session)
                    dark = face(desktop, window, os.path.join(folder, "appearance-dark.png"),
                                True, "a dark composer on a desktop that prefers dark")
                    gsettings(desktop, "prefer-light")
                    light = face(desktop, window, os.path.join(folder, "appearance-light.png"),
                                 False, "the open composer turned light with the desktop")
                    print(f"portal: opened in {seconds:.2f} s, dark face {dark:.2f}, "
                          f"light face {light:.2f}")
                    check(session.end_input() == 0, "the helper ends cleanly")
            return desktop.marker
        finally:
            os.environ.clear()
            os.environ.update(saved)


def without_answer(args, folder, silent):
    with Desktop() as desktop:
        what = "silent portal" if silent else "no portal"
        portal = None
        if silent:
            portal = desktop.launch([sys.executable, "-c", SILENT_PORTAL],
                                    stdout=subprocess.PIPE, text=True)
            check(portal.stdout.readline().strip() == "owned", "the silent portal owns the name")
        with FeedbackSession(desktop, args.helper, args.service) as session:
            window, seconds = opened(session)
            if silent:
                check(portal.stdout.readline().strip() == "held", "the helper asked the portal")
            name = "appearance-" + what.replace(" ", "-") + ".png"
            light = face(desktop, window, os.path.join(folder, name), False,
                         f"{what}: the platform's light composer")
            print(f"{what}: opened in {seconds:.2f} s, face {light:.2f}")
            check(session.end_input() == 0, "the helper ends cleanly")
    return desktop.marker


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--screenshots", required=True)
    # One desktop per process: the accessibility client connects once.
    parser.add_argument("--portal", choices=("real", "none", "silent"), required=True)
    args = parser.parse_args()
    for tool in ("import", "convert", "gsettings", "gdbus"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed")
    os.makedirs(args.screenshots, exist_ok=True)
    try:
        if args.portal == "real":
            marker = real_portal(args, args.screenshots)
        else:
            marker = without_answer(args, args.screenshots, silent=args.portal == "silent")
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    left = marked_processes(marker)
    if left:
        print(f"FAIL: processes left behind: {left}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
