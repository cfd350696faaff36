"""A private accessibility desktop for tests: an Xvfb display, a session bus, the accessibility
bus with its registry, and an AT-SPI client (pyatspi) that finds controls and works them the way
assistive technology does.

    from atspi_harness import Desktop, Skip

    with Desktop() as desktop:                  # everything private to this run
        helper = desktop.launch([path, ...])    # a Qt program with accessibility switched on
        app = desktop.application("PondrelFeedbackHelper")
        send = app.find(role="push button", name="Send")
        send.do("Press")                        # the AT-SPI action, by name
        desktop.wait_until(lambda: "enabled" in send.states(), "Send enabled")

Every process the desktop starts carries a marker in its environment; leaving the `with` block,
an exception, SIGTERM or SIGINT ends all of them (and whatever they started). Run the test with
the system's python3 (/usr/bin/python3): pyatspi is a Debian package. A test that cannot run
here exits with status 77 through `Skip` (CTest's SKIP_RETURN_CODE).
"""
import ctypes
import importlib.util
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import uuid

SKIP = 77
MARKER = "ATSPI_HARNESS_RUN"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SERVICELESS_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                               "serviceless-session-bus.conf")

# Bounds on everything read from the application under test.
MAX_NODES = 20000
MAX_DEPTH = 64


class Skip(SystemExit):
    """Raised when the machine lacks what the test needs; exits the test with status 77."""

    def __init__(self, reason):
        print(f"SKIP: {reason}", flush=True)
        super().__init__(SKIP)


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a test killed outright does not leave its display or buses behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)


def _read_line(stream, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure(f"{what} did not start within {timeout} s")
        ready, _, _ = select.select([stream], [], [], left)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise Failure(f"{what} exited before it was ready")
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


def marked_processes(marker):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"{MARKER}={marker}".encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


# Run apart from the test: when the test dies outright (SIGKILL, a crash), its end of the pipe
# closes and this sweeps every process of the run, also those the processes it started left.
_WATCHDOG = """
import os, signal, sys, time
marker = sys.argv[1].encode()
sys.stdin.buffer.read()
for attempt in range(2):
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\\0"):
                    os.kill(int(entry), signal.SIGKILL)
        except OSError:
            pass
    time.sleep(0.2)
"""


class Desktop:
    """Xvfb, a session bus and the accessibility bus, all private; see the module text.

    The session bus starts no services unless `services` is true; then it starts the desktop's
    (the portal, dconf) on demand and keeps them off the accessibility bus, where this client
    would hang on them."""

    def __init__(self, screen="1280x800x24", timeout=20, services=False):
        self.screen = screen
        self.services = services
        self.timeout = timeout
        self.marker = uuid.uuid4().hex
        self.processes = []
        self.env = None
        self._tmp = None
        self._watchdog = None
        self._old_handlers = {}
        self._atspi = None
        self._drag_source = None

    # ---- life cycle -------------------------------------------------------------------------

    def __enter__(self):
        for tool in ("Xvfb", "dbus-daemon"):
            if not any(os.access(os.path.join(d, tool), os.X_OK)
                       for d in os.environ.get("PATH", "/usr/bin").split(os.pathsep)):
                raise Skip(f"{tool} is not installed")
        if not os.access(BUS_LAUNCHER, os.X_OK):
            raise Skip("at-spi2-core (at-spi-bus-launcher) is not installed")
        try:
            # Only looked up here: the client must not connect before the private buses exist.
            import gi
            gi.require_version("Atspi", "2.0")
            if importlib.util.find_spec("pyatspi") is None:
                raise ImportError("no pyatspi")
        except (ImportError, ValueError) as error:
            raise Skip(f"python3-pyatspi / gir1.2-atspi-2.0 missing for {sys.executable}: {error}")

        for signum in (signal.SIGTERM, signal.SIGINT):
            self._old_handlers[signum] = signal.signal(signum, self._on_signal)
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _on_signal(self, signum, frame):
        self.close()
        raise SystemExit(128 + signum)

    def _spawn(self, command, env, **kwargs):
        process = subprocess.Popen(command, env=env, preexec_fn=_die_with_parent, **kwargs)
        self.processes.append(process)
        return process

    def _start(self):
        self._watchdog = subprocess.Popen(
            [sys.executable, "-c", _WATCHDOG, f"{MARKER}={self.marker}"], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self._tmp = tempfile.TemporaryDirectory(prefix="atspi-desktop-")
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("DBUS_", "AT_SPI", "XDG_RUNTIME", "DISPLAY", "WAYLAND"))}
        runtime = os.path.join(self._tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        base.update({MARKER: self.marker, "XDG_RUNTIME_DIR": runtime})

        xvfb = self._spawn(["Xvfb", "-displayfd", "1", "-screen", "0", self.screen,
                            "-nolisten", "tcp", "-noreset"], base,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = _read_line(xvfb.stdout, self.timeout, "Xvfb")
        base["DISPLAY"] = f":{display}"

        config = "--session" if self.services else f"--config-file={SERVICELESS_BUS}"
        bus = self._spawn(["dbus-daemon", config, "--nofork", "--nopidfile",
                           f"--address=unix:dir={runtime}", "--print-address=1"],
                          dict(base, NO_AT_BRIDGE="1"),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        base["DBUS_SESSION_BUS_ADDRESS"] = _read_line(bus.stdout, self.timeout, "dbus-daemon")

        launcher = self._spawn([BUS_LAUNCHER, "--launch-immediately", "--a11y=1"], base,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_for_bus_launcher(base["DBUS_SESSION_BUS_ADDRESS"], launcher)
        base.update({
            "QT_ACCESSIBILITY": "1",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
            "NO_AT_BRIDGE": "0",
        })
        self.env = base
        # The client in this process talks to the private buses only.
        for key in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"):
            os.environ[key] = base[key]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        self._wait_for_registry()

    def _wait_for_bus_launcher(self, address, launcher):
        # Asked for the accessibility bus before the launcher owns its name, libatspi ends the
        # process (a GLib error, not an exception) on a bus that starts no services.
        from gi.repository import Gio, GLib
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        try:
            deadline = time.monotonic() + self.timeout
            while not bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner",
                                    GLib.Variant("(s)", ("org.a11y.Bus",)),
                                    GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE,
                                    int(self.timeout * 1000), None).unpack()[0]:
                check(launcher.poll() is None, "at-spi-bus-launcher exited")
                check(time.monotonic() < deadline,
                      f"at-spi-bus-launcher took no name within {self.timeout} s")
                time.sleep(0.05)
        finally:
            bus.close_sync(None)

    def _wait_for_registry(self):
        from gi.repository import Atspi
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                Atspi.init()
                desktop = Atspi.get_desktop(0)
                desktop.get_child_count()
                desktop.set_cache_mask(Atspi.Cache.NONE)
                self._atspi = Atspi
                return
            except Exception as error:  # the registry is still coming up
                if time.monotonic() > deadline:
                    raise Failure(f"the accessibility registry did not answer: {error}")
                time.sleep(0.1)

    def close(self):
        """Ends every process of this desktop, also those its processes started."""
        self._end_drag_source()
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for pid in marked_processes(self.marker):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and (
                marked_processes(self.marker) or any(p.poll() is None for p in self.processes)):
            time.sleep(0.05)
        for pid in marked_processes(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.processes = []
        for signum, handler in self._old_handlers.items():
            signal.signal(signum, handler)
        self._old_handlers = {}
        if self._tmp:
            self._tmp.cleanup()
            self._tmp = None
        if self._watchdog:
            self._watchdog.stdin.close()
            self._watchdog.wait(timeout=10)
            self._watchdog = None

    # ---- programs under test ----------------------------------------------------------------

    def launch(self, command, env=None, **popen):
        """Starts a program on this display and buses; `env` adds to or overrides the desktop's
        environment. Returns the Popen; the desktop ends it on close."""
        full = dict(self.env)
        full.update(env or {})
        full[MARKER] = self.marker
        return self._spawn(command, full, **popen)

    def pump(self):
        """Lets the client's D-Bus connection drain the events the applications sent."""
        from gi.repository import GLib
        context = GLib.MainContext.default()
        for _ in range(1000):
            if not context.iteration(False):
                break

    def wait_until(self, condition, what, timeout=10.0):
        """Polls `condition` (a function) until it returns a true value, which is returned."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            self.pump()
            try:
                value = condition()
                if value:
                    return value
            except Exception as error:  # the tree changes under our feet while a face switches
                last_error = error
            if time.monotonic() > deadline:
                detail = f" (last error: {last_error})" if last_error else ""
                raise Failure(f"timed out waiting for {what}{detail}")
            time.sleep(0.05)

    def applications(self):
        desktop = self._atspi.get_desktop(0)
        return [Node(desktop.get_child_at_index(i)) for i in range(desktop.get_child_count())]

    def application(self, name, timeout=15.0):
        """The accessible application with that name (Qt uses the program's name)."""
        return self.wait_until(
            lambda: next((a for a in self.applications() if a.name == name), None),
            f"application {name!r} on the accessibility bus", timeout)

    def keys(self, *names):
        """Key presses through the X server (xdotool key syntax: "Tab", "shift+Tab",
        "ctrl+Return", "space"), to the window that has the focus."""
        subprocess.run(["xdotool", "key", "--delay", "30", *names], env=self.env, check=True,
                       timeout=10)

    def drag(self, source_command, to, steps=12, timeout=20):
        """A real XDND drag from a separate X client: starts `source_command` (a program that
        shows a window in the screen's top-left corner, prints "ready" and begins a drag when
        pressed, like feedback_xdnd_source), presses the X pointer on it, moves it in steps to
        the screen point `to` and lets go there. Returns the action the source saw the drop end
        in ("copy", "ignore", ...). The target reads the dragged data after that: the source
        stays until the next drag or the end of the desktop."""
        self._end_drag_source()
        source = self.launch(source_command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._drag_source = source
        check(_read_line(source.stdout, timeout, "the drag source") == "ready",
              "the drag source is ready")
        start = (40, 40)
        # No --sync: xdotool waits for ever on a move to where the pointer already is.
        command = ["xdotool", "mousemove", str(start[0]), str(start[1]), "sleep", "0.1",
                   "mousedown", "1"]
        for step in range(1, steps + 1):
            x = start[0] + (to[0] - start[0]) * step // steps
            y = start[1] + (to[1] - start[1]) * step // steps
            command += ["sleep", "0.03", "mousemove", str(x), str(y)]
        command += ["sleep", "0.2", "mouseup", "1"]
        subprocess.run(command, env=self.env, check=True, timeout=timeout)
        return _read_line(source.stdout, timeout, "the drop")

    def _end_drag_source(self):
        source, self._drag_source = getattr(self, "_drag_source", None), None
        if source is not None and source.poll() is None:
            source.kill()
            source.wait()

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "10", "--", text], env=self.env,
                       check=True, timeout=30)


class Node:
    """One accessible object; every read goes to the application (nothing cached)."""

    def __init__(self, accessible):
        self.acc = accessible

    def __repr__(self):
        try:
            return f"<{self.role} {self.name!r}>"
        except Exception:
            return "<gone>"

    def __eq__(self, other):
        return isinstance(other, Node) and self.path == other.path

    def __hash__(self):
        return hash(self.path)

    @property
    def path(self):
        # The bus name sits in the object's application connection; the process and the
        # object path name an accessible as well across reads.
        return self.acc.get_process_id(), self.acc.path

    @property
    def name(self):
        return self.acc.get_name() or ""

    @property
    def description(self):
        return self.acc.get_description() or ""

    @property
    def role(self):
        return self.acc.get_role_name()

    @property
    def identifier(self):
        """The toolkit's accessible identifier; empty where the toolkit does not publish one
        (Qt 6.4 does not: find controls by role and name there)."""
        try:
            return self.acc.get_accessible_id() or ""
        except Exception:
            return ""

    def states(self):
        from gi.repository import Atspi
        state_set = self.acc.get_state_set()
        return {Atspi.StateType(s).value_nick for s in state_set.get_states()}

    def children(self):
        count = min(self.acc.get_child_count(), MAX_NODES)
        found = []
        for i in range(count):
            child = self.acc.get_child_at_index(i)
            if child is not None:
                found.append(Node(child))
        return found

    def walk(self, showing_only=True):
        """Depth first, bounded; hidden subtrees are left out unless showing_only is False."""
        seen = 0
        stack = [(self, 0)]
        while stack:
            node, depth = stack.pop()
            seen += 1
            check(seen <= MAX_NODES, "accessible tree larger than the harness's bound")
            yield node
            if depth >= MAX_DEPTH:
                continue
            try:
                kids = node.children()
            except Exception:
                continue
            for kid in reversed(kids):
                if showing_only:
                    try:
                        if "showing" not in kid.states():
                            continue
                    except Exception:
                        continue
                stack.append((kid, depth + 1))

    def find_all(self, role=None, name=None, identifier=None, showing_only=True):
        def matches(node):
            try:
                return ((role is None or node.role == role)
                        and (name is None or (name(node.name) if callable(name)
                                              else node.name == name))
                        and (identifier is None or node.identifier == identifier))
            except Exception:
                return False
        return [n for n in self.walk(showing_only) if n is not self and matches(n)]

    def find(self, role=None, name=None, identifier=None, showing_only=True):
        """Exactly one match, else a Failure that lists what there is."""
        found = self.find_all(role, name, identifier, showing_only)
        if len(found) != 1:
            seen = [repr(n) for n in self.walk(showing_only)][:200]
            raise Failure(f"expected one {role or 'accessible'} named {name!r}"
                          f"{f' with id {identifier!r}' if identifier else ''}, found "
                          f"{len(found)}; the tree shows: {', '.join(seen)}")
        return found[0]

    # ---- actions ----------------------------------------------------------------------------

    def action_names(self):
        action = self.acc.get_action_iface()
        if action is None:
            return []
        return [action.get_action_name(i) for i in range(action.get_n_actions())]

    def do(self, action_name):
        """Performs the named action ("Press", "Toggle", "SetFocus"); fails when the object does
        not offer it."""
        names = self.action_names()
        lowered = [n.lower() for n in names]
        check(action_name.lower() in lowered,
              f"{self!r} offers no {action_name!r} action, only {names}")
        self.acc.get_action_iface().do_action(lowered.index(action_name.lower()))

    def grab_focus(self):
        component = self.acc.get_component_iface()
        check(component is not None, f"{self!r} is no component")
        return component.grab_focus()

    # ---- text and geometry ------------------------------------------------------------------

    @property
    def text(self):
        text = self.acc.get_text_iface()
        if text is None:
            return None
        return text.get_text(0, text.get_character_count())

    def set_text(self, value):
        editable = self.acc.get_editable_text_iface()
        check(editable is not None, f"{self!r} has no editable text")
        return editable.set_text_contents(value)

    def insert_text(self, position, value):
        editable = self.acc.get_editable_text_iface()
        check(editable is not None, f"{self!r} has no editable text")
        return editable.insert_text(position, value, len(value.encode()))

    def extents(self, relative_to_window=False):
        """(x, y, width, height) on the screen, or in the top-level window."""
        from gi.repository import Atspi
        component = self.acc.get_component_iface()
        check(component is not None, f"{self!r} is no component")
        kind = Atspi.CoordType.WINDOW if relative_to_window else Atspi.CoordType.SCREEN
        rect = component.get_extents(kind)
        return rect.x, rect.y, rect.width, rect.height
