"""A private desktop for the built program, and a user's hands on it.

`session()` starts a virtual display (Xvfb), a D-Bus session bus and the
accessibility bus, and re-runs the calling script inside them, so that
pyatspi (imported only there) talks to that desktop and never to the
developer's own. `Lumora` starts the development backend and the built
program in a home of their own and drives the program the way a person or a
screen reader does: through its accessibility tree and the keyboard, with no
hook inside the product.
"""

import http.server
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SESSION_MARK = "LUMORA_E2E_SESSION"


def session():
    """Runs the calling script again inside a private desktop; returns only
    inside it (the outer call exits with the inner one's status)."""
    if os.environ.get(SESSION_MARK):
        return
    env = dict(os.environ)
    for leaked in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"):
        env.pop(leaked, None)
    children = []
    watched = os.environ.get("LUMORA_E2E_DISPLAY")
    if watched:
        # On a display of the developer's, to watch the journeys.
        env["DISPLAY"] = watched
    else:
        children.append(virtual_display(env))
    bus_pid = None
    try:
        out = subprocess.check_output(["dbus-launch", "--sh-syntax"], env=env, text=True)
        for name, value in re.findall(r"^(\w+)='?([^';\n]*)'?;", out, re.M):
            env[name] = value
        bus_pid = int(env["DBUS_SESSION_BUS_PID"])
        launcher = shutil.which("at-spi-bus-launcher") or "/usr/libexec/at-spi-bus-launcher"
        children.append(subprocess.Popen([launcher, "--launch-immediately"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # A program started before the accessibility bus answers never joins it.
        wait_for(lambda: _accessibility_bus(env), 20.0, "the accessibility bus")
        env[SESSION_MARK] = "1"
        status = subprocess.call([sys.executable] + sys.argv, env=env)
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        if bus_pid:
            try:
                os.kill(bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    sys.exit(status)


def virtual_display(env):
    """Starts Xvfb on a free display number and points `env` at it. Xvfb
    takes the number itself and says which once it accepts connections, so
    runs side by side never pick the same one."""
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        stdout=subprocess.PIPE,
        stderr=open(os.environ.get("LUMORA_E2E_XLOG", os.devnull), "w"))
    ready, _, _ = select.select([xvfb.stdout], [], [], 20.0)
    number = xvfb.stdout.readline().strip() if ready else b""
    if not number.isdigit():
        xvfb.kill()
        sys.exit("Xvfb did not start")
    env["DISPLAY"] = ":%s" % number.decode()
    return xvfb


def _accessibility_bus(env):
    answer = subprocess.run(
        ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
         "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True)
    found = re.search(r'string "([^"]+)"', answer.stdout)
    return found and found.group(1)


def wait_for(condition, timeout=20.0, what="the condition"):
    """Polls until `condition()` is truthy; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Lumora:
    """The development backend and the built program, in a home of their own."""

    def __init__(self, home=None, backend_args=(), gsettings="memory", extra_env=None,
                 core=None):
        self.paths = {name: os.environ[name]
                      for name in ("LUMORA_PATH", "BACKENDSIM_PATH", "CORESIM_PATH")}
        # The stand-in core, unless the journey runs the real one.
        self.core = core or self.paths["CORESIM_PATH"]
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="lumora-e2e-")
        self.backend_log = os.path.join(self.home, "backendsim.log")
        # The node names resolve over the backend's https DoH: the program
        # trusts its fresh certificate (LUMORA_EXTRA_CA_FILE).
        self.certificate = os.path.join(self.home, "backendsim.pem")
        with open(self.backend_log, "w") as log:
            self.backend = subprocess.Popen(
                [self.paths["BACKENDSIM_PATH"], "--port", "0", "--seed-demo",
                 "--certificate-out", self.certificate, *backend_args],
                stdout=log, stderr=subprocess.STDOUT)
        self.url = wait_for(self._backend_url, what="the development backend")
        self.program = None
        self.gsettings_backend = gsettings
        self.extra_env = extra_env or {}

    def _backend_url(self):
        with open(self.backend_log) as log:
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)", log.read())
        return found and found.group(1)

    def environment(self):
        env = dict(os.environ)
        user = os.path.join(self.home, "user")
        env.update({
            "HOME": user,
            "XDG_DATA_HOME": os.path.join(user, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(user, ".config"),
            # "keyfile" keeps the desktop's settings in the home's
            # .config/glib-2.0, where a test can read them back.
            "GSETTINGS_BACKEND": self.gsettings_backend,
            "LUMORA_BACKEND_URL": self.url,
            "LUMORA_EXTRA_CA_FILE": self.certificate,
            "MIHOMO_PATH": self.core,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            # No GL driver in the way: it would keep memory past exit.
            "QT_QUICK_BACKEND": "software",
        })
        # LeakSanitizer reads one suppressions file: the tests' own and the
        # accessibility bridge's, together.
        here = os.path.dirname(os.path.abspath(__file__))
        combined = os.path.join(self.home, "lsan.supp")
        with open(combined, "w") as out:
            for part in ("../lsan.supp", "accessibility_lsan.supp"):
                with open(os.path.join(here, part)) as supp:
                    out.write(supp.read())
        env["LSAN_OPTIONS"] = "suppressions=" + combined
        for name in ("LOCALAPPDATA", "APPDATA"):
            env.pop(name, None)
        env.update(self.extra_env)
        return env

    def gsetting(self, schema, key):
        """A desktop setting as the program's session sees it."""
        return subprocess.run(["gsettings", "get", schema, key], env=self.environment(),
                              capture_output=True, text=True).stdout.strip()

    def start(self):
        """Starts the program (again, after a crash, in the same home)."""
        if getattr(self, "output", None):
            self.output.close()
        self.output = open(os.path.join(self.home, "lumora.out"), "w")
        self.program = subprocess.Popen([self.paths["LUMORA_PATH"]], env=self.environment(),
                                        stdout=self.output, stderr=subprocess.STDOUT)
        return self

    def close(self):
        """Closes the program as the desktop does at logout; its exit status."""
        status = None
        if self.program and self.program.poll() is None:
            self.program.terminate()
            try:
                status = self.program.wait(30)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        elif self.program:
            status = self.program.returncode
        self.backend.terminate()
        self.backend.wait()
        self.final_output = self.output_text()
        self.output.close()
        if self._own_home and not os.environ.get("LUMORA_E2E_KEEP"):
            shutil.rmtree(self.home, ignore_errors=True)
        return status

    def output_text(self):
        """What the program printed (kept once it is closed)."""
        if hasattr(self, "final_output"):
            return self.final_output
        self.output.flush()
        with open(os.path.join(self.home, "lumora.out"), errors="replace") as out:
            return out.read()


class _Sink(http.server.BaseHTTPRequestHandler):
    """Takes a posted body and answers when all of it arrived."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def send_through_tunnel(port, up, down, host="127.0.0.1"):
    """Sends `up` bytes to a local sink through a CONNECT tunnel of the proxy
    on `port` and takes `down` bytes back: the proxy counts exactly these
    payload bytes, no HTTP header among them. `host` names the sink in the
    tunnel's request (a name for this machine)."""
    sink = socket.create_server(("127.0.0.1", 0))
    answered = []

    def receive(connection, size):
        """Reads until `size` bytes came or the peer closed; how many came."""
        got = 0
        while got < size:
            chunk = connection.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        return got

    def serve():
        peer, _ = sink.accept()
        with peer:
            answered.append(receive(peer, up))
            peer.sendall(b"y" * down)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as tunnel:
            target = "%s:%d" % (host, sink.getsockname()[1])
            tunnel.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
                           .encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = tunnel.recv(1)
                if not chunk:
                    raise AssertionError("the proxy closed the tunnel: %r" % reply)
                reply += chunk
            if b" 200 " not in reply.split(b"\r\n")[0]:
                raise AssertionError("the proxy refused the tunnel: %r" % reply)
            tunnel.sendall(b"x" * up)
            received = receive(tunnel, down)
        server.join(20)
        if answered != [up] or received != down:
            raise AssertionError("the tunnel carried %r up and %d down" % (answered, received))
    finally:
        sink.close()


def send_through_proxy(port, size=300_000, host="127.0.0.1"):
    """Posts `size` bytes to a local sink through the HTTP proxy on `port`;
    `host` names the sink in the request (a name for this machine)."""
    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    try:
        proxy = urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port})
        urllib.request.build_opener(proxy).open(urllib.request.Request(
            "http://%s:%d/upload" % (host, sink.server_address[1]), data=b"x" * size,
            method="POST"), timeout=20).read()
    finally:
        sink.shutdown()
        sink.server_close()


class NotificationService:
    """Stands in for the desktop's notification service on the session bus;
    `received` holds (summary, body) of every notification."""

    _INTERFACE = """<node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/>
      </method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      </interface></node>"""

    def __init__(self):
        from gi.repository import GLib
        self.received = []
        self._ready = threading.Event()
        self._loop = None
        threading.Thread(target=self._serve, daemon=True).start()
        if not self._ready.wait(10) or not self._loop:
            raise AssertionError("the notification service stand-in did not start")
        self._glib = GLib

    def _serve(self):
        from gi.repository import Gio, GLib
        context = GLib.MainContext()
        context.push_thread_default()
        try:
            bus = Gio.DBusConnection.new_for_address_sync(
                os.environ["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(self._INTERFACE).interfaces[0]
            bus.register_object("/org/freedesktop/Notifications", info, self._call, None, None)
            bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
            self._loop = GLib.MainLoop(context)
        finally:
            self._ready.set()
        self._loop.run()

    def _call(self, bus, sender, path, interface, method, parameters, invocation):
        from gi.repository import GLib
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
            return
        arguments = parameters.unpack()
        self.received.append((arguments[3], arguments[4]))
        invocation.return_value(GLib.Variant("(u)", (len(self.received),)))

    def stop(self):
        self._loop.quit()


class Focus:
    """The keyboard focus of the X display, moved as a window manager would:
    to the program's window, or to a window of another program (as when the
    user turns to it)."""

    def __init__(self, display=None):
        import ctypes
        self._c = ctypes
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_ulong]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + \
            [ctypes.POINTER(ctypes.c_ulong)] * 2 + \
            [ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_char_p)]
        x11.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        # Under a window manager a new window is not viewable until it maps
        # it (and then focuses it itself): a refused focus is no error here.
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler(lambda display, event: 0)
        x11.XSetErrorHandler(self._ignore_errors)
        self._x11 = x11
        self._display = x11.XOpenDisplay(display.encode() if display else None)
        self._root = x11.XDefaultRootWindow(self._display)
        self._other = None

    def _named(self, name, parent=None, depth=0):
        """The window titled `name`: a top-level one, or (under a window
        manager) inside its frame."""
        c = self._c
        root, up = c.c_ulong(), c.c_ulong()
        children, count = c.POINTER(c.c_ulong)(), c.c_uint()
        self._x11.XQueryTree(self._display, parent or self._root, c.byref(root), c.byref(up),
                             c.byref(children), c.byref(count))
        for index in range(count.value):
            title = c.c_char_p()
            if self._x11.XFetchName(self._display, children[index], c.byref(title)) and \
                    title.value == name.encode():
                return children[index]
        if depth < 2:
            for index in range(count.value):
                found = self._named(name, children[index], depth + 1)
                if found:
                    return found
        return None

    def _give(self, window):
        self._x11.XSetInputFocus(self._display, window, 2, 0)  # RevertToParent, now
        self._x11.XSync(self._display, 0)

    def to_window(self, name):
        self._give(wait_for(lambda: self._named(name), 10.0, "the window '%s'" % name))

    def minimise(self, name):
        """Minimises the window as its title bar's button would (through the
        window manager)."""
        window = wait_for(lambda: self._named(name), 10.0, "the window '%s'" % name)
        self._x11.XIconifyWindow(self._display, window, 0)
        self._x11.XSync(self._display, 0)

    def elsewhere(self):
        if self._other is None:
            self._other = self._x11.XCreateSimpleWindow(self._display, self._root, 0, 0, 200, 100,
                                                        0, 0, 0)
            self._x11.XMapRaised(self._display, self._other)
            self._x11.XSync(self._display, 0)
        self._give(self._other)

    def close(self):
        self._x11.XCloseDisplay(self._display)


class Screen:
    """The program's window as assistive technology sees it."""

    def __init__(self, pid, timeout=30.0):
        import pyatspi  # only inside the private desktop
        self.atspi = pyatspi
        self.pid = pid
        self.app = wait_for(self._application, timeout, "the program on the accessibility bus")

    def _application(self):
        desktop = self.atspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:  # an application going away as we look
                continue
        return None

    def _walk(self, node, depth=0):
        if node is None or depth > 60:
            return
        yield node
        try:
            children = list(node)
        except Exception:
            return
        for child in children:
            yield from self._walk(child, depth + 1)

    def _nodes(self, accept):
        """Showing nodes that `accept` takes, in tree order."""
        found = []
        for node in self._walk(self.app):
            try:
                if accept(node) and node.getState().contains(self.atspi.STATE_SHOWING):
                    found.append(node)
            except Exception:  # a node going away as we look
                continue
        return found

    def _wait(self, condition, timeout, what):
        """wait_for, telling what was showing when it timed out."""
        try:
            return wait_for(condition, timeout, what)
        except AssertionError as missing:
            raise AssertionError("%s; showing:\n%s" % (missing, self.dump())) from None

    @staticmethod
    def _called(node, name):
        # Qt gives a password field no name; its hint is read as the
        # description instead.
        label = node.name.strip() or (node.description.strip() if node.getRoleName() ==
                                      "password text" else "")
        return label == name

    def _press_action(self, node):
        """The index of the node's press action, or None."""
        try:
            action = node.queryAction()
            for index in range(action.nActions):
                if action.getName(index).lower() in ("press", "click"):
                    return index
        except Exception:
            pass
        return None

    def _press(self, node):
        node.queryAction().doAction(self._press_action(node))

    def all(self, name, role=None):
        """Showing nodes with that accessible name (surrounding spaces aside)
        and role."""
        return self._nodes(lambda n: self._called(n, name) and (role is None or n.getRole() == role))

    def shows(self, name, role=None):
        return bool(self.all(name, role))

    def find(self, name, role=None, timeout=20.0):
        return self._wait(lambda: (self.all(name, role) or [None])[-1], timeout,
                          "'%s' on screen" % name)

    def text_matching(self, pattern):
        """The first showing accessible name that matches the pattern."""
        found = self._nodes(lambda n: n.name and re.fullmatch(pattern, n.name))
        return found[0].name if found else None

    def window_active(self):
        """Whether the program's window has the focus."""
        return any(node.getState().contains(self.atspi.STATE_ACTIVE)
                   for node in self._nodes(lambda n: n.getRole() == self.atspi.ROLE_FRAME))

    def dump(self):
        """What is showing, one "role: name" line each, for a failure's message."""
        return "\n".join("  %s: %s" % (n.getRoleName(), n.name)
                         for n in self._nodes(lambda n: n.name))

    def press(self, name, role=None, timeout=20.0):
        """Presses the newest control of that name (a label of the same
        text is passed over)."""
        controls = lambda: [n for n in self.all(name, role)  # noqa: E731
                            if self._press_action(n) is not None]
        self._press(self._wait(lambda: (controls() or [None])[-1], timeout,
                               "a control '%s'" % name))

    def press_matching(self, pattern, timeout=20.0):
        """Presses the first showing control whose name matches the pattern."""
        controls = lambda: self._nodes(  # noqa: E731
            lambda n: n.name and re.fullmatch(pattern, n.name) and
            self._press_action(n) is not None)
        self._press(self._wait(lambda: (controls() or [None])[0], timeout,
                               "a control matching '%s'" % pattern))

    def send_sign_in(self, phone, password):
        """From the home screen's footer: the sign-in screen, filled and sent."""
        self.press("未登录")
        self.type_into("手机号", phone)
        self.type_into("密码", password)
        self.press("登录", self.atspi.ROLE_PUSH_BUTTON)

    def sign_in(self, phone, password, name):
        """Signs in, until the footer shows `name`."""
        self.send_sign_in(phone, password)
        self._wait(lambda: self.shows(name), 20.0, "the name in the footer")

    KEYS = {"Tab": 0xff09, "Shift+Tab": 0xfe20, "Return": 0xff0d, "Escape": 0xff1b,
            "BackSpace": 0xff08}

    def key(self, name):
        """One press of a named key (Shift+Tab is ISO_Left_Tab), as a keyboard
        sends it to the window with the focus."""
        self.atspi.Registry.generateKeyboardEvent(self.KEYS[name], None, self.atspi.KEY_SYM)

    def type(self, text):
        """Typed where the focus is."""
        for char in text:
            self.atspi.Registry.generateKeyboardEvent(ord(char), None, self.atspi.KEY_SYM)
        time.sleep(0.2)

    def focused(self):
        """The item with the keyboard focus, or None."""
        found = self._nodes(lambda n: n.getState().contains(self.atspi.STATE_FOCUSED))
        return found[-1] if found else None

    def focused_name(self):
        node = self.focused()
        if node is None:
            return None
        return node.name.strip() or node.description.strip()

    def tab_to(self, name, backwards=False, presses=40):
        """Tab (or Shift+Tab) until the item called `name` has the focus,
        each press once, the focus read back after each; fails when it never
        gets there. The names passed on the way, in order."""
        passed = []
        for _ in range(presses):
            if self.focused_name() == name:
                return passed
            before = self.focused()
            self.key("Shift+Tab" if backwards else "Tab")
            try:
                wait_for(lambda: self.focused() != before, 2.0, "the focus to move")
            except AssertionError:
                pass  # moved onto an item without a name, or nowhere
            passed.append(self.focused_name())
        raise AssertionError("the focus never reached '%s'; it went through %s" % (name, passed))

    def type_into(self, name, text):
        """Gives the field the focus and types as a keyboard would."""
        node = self._wait(lambda: ([n for n in self.all(name) if "text" in n.getRoleName()]
                                   or [None])[-1], 20.0, "a field '%s'" % name)
        node.queryComponent().grabFocus()
        wait_for(lambda: node.getState().contains(self.atspi.STATE_FOCUSED), 5.0,
                 "the focus in '%s'" % name)
        for char in text:
            self.atspi.Registry.generateKeyboardEvent(ord(char), None, self.atspi.KEY_SYM)
        time.sleep(0.2)
