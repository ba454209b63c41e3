#!/usr/bin/python3
"""The Windows program as a person meets it, run under wine on a virtual
display: the cross-built lumora.exe with Qt deployed beside it, in a wine
prefix of its own whose user folders are its own (not the developer's
home). Wine has no accessibility bridge to Linux, so the state is read back
from the window (its place, its pixels), the files the program writes under
the prefix and the exit codes.

Usage: windows_program.py PROGRAM_DIR WORK_DIR [unittest arguments], with
BACKENDSIM_PATH naming the Linux development backend (the Windows program
talks to it over loopback). With REAL_CORE_PATH (the Linux mihomo) and
WINE_CORE_PATH (mihomo for Windows, built for wine) the program runs the real
core and the backend's nodes are real VLESS servers; without them, coresim.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import desktop  # noqa: E402
import screen  # noqa: E402

PROGRAM_DIR = os.path.abspath(sys.argv[1])
WORK_DIR = os.path.abspath(sys.argv[2])
del sys.argv[1:3]

PREFIX = os.path.join(WORK_DIR, "wineprefix")
# Windows helpers of the suite's own, built beside the program's folder.
SUITE_TOOLS = os.path.join(os.path.dirname(PROGRAM_DIR), "suite_tools")
RUN_DIR = PROGRAM_DIR  # where lumora.exe runs from (program_folder)
SCREENSHOTS = os.path.join(WORK_DIR, "screenshots")
PRODUCT_ICON = os.path.normpath(os.path.join(HERE, "..", "..", "host", "resources", "lumora.ico"))
PAGE_GREY = (245, 245, 245)
NODE_FOUND_GREEN = (67, 160, 71)  # the current-node card's dot
PROBE_BACKSTOP_S = 75.0  # the node probes' backstop (ClashConfigControllerOptions)
CONNECTED_TEAL = (0, 179, 143)  # the power card once connected
SESSION_COUNTERS = (330, 330, 600, 35)  # 会话上传 and 会话下载's values on the screen
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
SIGN_IN_GREY = (245, 245, 247)  # the scaffold behind the account screens
FIELD_BORDER = (224, 224, 224)  # the border of a box without the keyboard
FOCUS_RING = (41, 98, 255)  # the border of the field or button that has the keyboard
# The rows of the top edges of the sign-in screen's boxes, straight from x 456
# to 844 once the screen stands in its place.
SIGN_IN_EDGES = {"the phone field": 210, "the password field": 283, "the sign-in button": 404}
USER_FOLDERS = ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos")
CORE_NAME = "mihomo-windows-amd64.exe"
REAL_CORE = os.environ.get("REAL_CORE_PATH", "")
WINE_CORE = os.environ.get("WINE_CORE_PATH", "")
WITH_REAL_CORE = os.access(REAL_CORE, os.X_OK) and os.path.isfile(WINE_CORE)
if not WITH_REAL_CORE:
    CORE_NAME = "coresim.exe"
    print("No real core for wine (scripts/real-core): the program runs coresim.", file=sys.stderr)
# What Windows has and wine 8 lacks, which the real core needs (tests/wine).
SYSTEM32_SHIMS = (os.path.join(os.path.dirname(PROGRAM_DIR), "wine_system32",
                               "bcryptprimitives.dll"),)


def wine_env(display):
    env = dict(os.environ)
    env.update(WINEPREFIX=PREFIX, WINEDEBUG=os.environ.get("LUMORA_SUITE_WINEDEBUG", "-all"), WINEDLLOVERRIDES="mscoree,mshtml=",
               DISPLAY=display)
    return env


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def registry(env, key, name):
    out = subprocess.run(["wine", "reg", "query", key, "/v", name], env=env, capture_output=True,
                         text=True).stdout
    found = re.search(r"^\s+%s\s+REG_\w+\s*(.*)$" % re.escape(name), out, re.M)
    return found and found.group(1).strip()


def core_running():
    """Whether the program's core runs (a zombie nobody has reaped yet does not)."""
    found = subprocess.run(["pgrep", "-f", CORE_NAME], capture_output=True, text=True)
    return any(not process_ended(int(pid)) for pid in found.stdout.split())


def process_ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def program_folder():
    """The folder lumora.exe runs from: the built one, or with the real core a
    copy of it whose core is the build for wine (the shipped one opens no
    mixed port under wine 8)."""
    if not WITH_REAL_CORE:
        return PROGRAM_DIR
    copy = os.path.join(WORK_DIR, "program")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(PROGRAM_DIR, copy, symlinks=True)
    shutil.copy(WINE_CORE, os.path.join(copy, CORE_NAME))
    return copy


def make_prefix(env):
    """A fresh prefix: user folders of its own, and the Qt settings the
    program reads (wine passes no QT_* variable from Linux, so they go to
    the Windows environment in the registry)."""
    shutil.rmtree(PREFIX, ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    for shim in SYSTEM32_SHIMS:
        shutil.copy(shim, os.path.join(PREFIX, "drive_c", "windows", "system32"))
    user = os.path.join(PREFIX, "drive_c", "users", os.environ.get("USER", "root"))
    if not os.path.isdir(user):
        user = next(os.path.join(PREFIX, "drive_c", "users", name)
                    for name in os.listdir(os.path.join(PREFIX, "drive_c", "users"))
                    if name != "Public")
    for folder in USER_FOLDERS:
        path = os.path.join(user, folder)
        if os.path.islink(path):
            os.unlink(path)
        os.makedirs(path, exist_ok=True)
    settings = (
        (r"HKCU\Environment", "QT_QUICK_BACKEND", "software"),
        # The program's own start-up messages, which the start test reads,
        # and how it chose a node, for a failure's report.
        (r"HKCU\Environment", "QT_LOGGING_RULES", "lumora.app.info=true;lumora.nodeconfig.debug=true"),
        # What Windows keeps and wine does not: the machine identifier that
        # sign-in sends.
        (r"HKLM\SOFTWARE\Microsoft\SQMClient", "MachineId",
         "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"),
    )
    for key, name, value in settings:
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    return user


class Backend:
    """The development backend (Linux) with its demo accounts."""

    def __init__(self):
        self.log_path = os.path.join(WORK_DIR, "backendsim.log")
        self.certificate = os.path.join(WORK_DIR, "backendsim.pem")
        # The port the allocated configurations give the core.
        self.mixed_port = free_port()
        # With the real core, the nodes are real VLESS servers run by it.
        self.nodes = os.path.join(WORK_DIR, "nodes")
        shutil.rmtree(self.nodes, ignore_errors=True)
        os.makedirs(self.nodes)
        nodes = ("--node-core", REAL_CORE, "--node-dir", self.nodes) if WITH_REAL_CORE else ()
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [os.environ["BACKENDSIM_PATH"], "--port", "0", "--seed-demo", "--dev-control",
                 "--certificate-out", self.certificate, "--mixed-port", str(self.mixed_port),
                 *nodes], stdout=log, stderr=subprocess.STDOUT)
        self.url = desktop.wait_for(lambda: self._find(r"listening on (http://127\.0\.0\.1:\d+)"),
                                    20.0, "the development backend")

    def _find(self, pattern):
        found = re.search(pattern, self.log())
        return found and found.group(1)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def requests(self, line):
        """How many requests were answered so: "POST /api/login -> 200"."""
        return self.log().splitlines().count(line)

    def bodies(self, endpoint):
        """The bodies received at /api/ENDPOINT, in order."""
        with urllib.request.urlopen(self.url + "/__sim/requests", timeout=10) as answer:
            return [r["body"] for r in json.load(answer) if r["path"] == "/api/" + endpoint]

    def node_log(self):
        """What the nodes' core logged: a line per connection it carried."""
        with open(os.path.join(self.nodes, "node.log")) as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Program:
    """lumora.exe running under wine, its output kept in WORK_DIR."""

    def __init__(self, env, name):
        self.env = env
        self.out_path = os.path.join(WORK_DIR, name + ".out")
        self.err_path = os.path.join(WORK_DIR, name + ".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(["wine", os.path.join(RUN_DIR, "lumora.exe")],
                                            env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.out_path) as out, open(self.err_path) as err:
            return out.read() + err.read()

    def wait(self, seconds):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def windows(env, title="Kestrix"):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           env=env, capture_output=True, text=True)
    return [int(w) for w in found.stdout.split()]


def geometry(env, window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], env=env,
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        cls.display_env = {}
        cls.xvfb = desktop.virtual_display(cls.display_env)
        cls.env = wine_env(cls.display_env["DISPLAY"])
        cls.user = make_prefix(cls.env)
        global RUN_DIR
        RUN_DIR = program_folder()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env)
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def setUp(self):
        # Each test starts as a first run: no store, engine log or core
        # folder left by the one before.
        documents = os.path.join(self.user, "Documents")
        for name in os.listdir(documents):
            if name.startswith("data."):
                os.unlink(os.path.join(documents, name))
        shutil.rmtree(self.local_app_data("lumora"), ignore_errors=True)

    def start(self, name="lumora", backend=None):
        env = dict(self.env)
        if backend:
            env["LUMORA_BACKEND_URL"] = backend.url
            # The node names resolve over the backend's https DoH.
            env["LUMORA_EXTRA_CA_FILE"] = windows_path(backend.certificate)
            if not WITH_REAL_CORE:
                env["MIHOMO_PATH"] = windows_path(os.path.join(PROGRAM_DIR, CORE_NAME))
        program = Program(env, name)
        self.addCleanup(self.end_all)
        return program

    def end_all(self):
        # Every Windows process of the prefix, whichever test started it.
        subprocess.run(["wineserver", "-k"], env=self.env)
        subprocess.run(["wineserver", "-w"], env=self.env)

    def window_of(self, program):
        desktop.wait_for(lambda: windows(self.env) or program.process.poll() is not None, 60.0,
                         "the window")
        self.assertIsNone(program.process.poll(), program.output())
        return windows(self.env)[0]

    def settled(self, grab, what):
        """What `grab` returns once two grabs in a row agree (a screen
        change's animation or a counter's update is over)."""
        grabs = [grab()]
        desktop.wait_for(lambda: grabs.append(grab()) or grabs[-1] == grabs[-2], 20.0, what)
        return grabs[-1]

    def shot(self, name):
        """The screen once it has settled, saved as NAME.png."""
        taken = self.settled(lambda: screen.Shot(self.env["DISPLAY"]), "the screen to settle")
        taken.save_png(os.path.join(SCREENSHOTS, name + ".png"))
        return taken

    def wait_on_screen(self, program, backend, condition, seconds, what):
        """A wait for the screen to show WHAT; when it does not, the failure
        carries what the program and the backend said, and the screen as it
        was is saved as failed_WHAT.png."""
        try:
            desktop.wait_for(condition, seconds, what)
        except AssertionError as timed_out:
            screen.Shot(self.env["DISPLAY"]).save_png(
                os.path.join(SCREENSHOTS, "failed_%s.png" % what.replace(" ", "_")))
            raise AssertionError("%s\n--- the program said:\n%s\n--- the backend's log:\n%s" % (
                timed_out, program.output()[-6000:], backend.log()[-2000:])) from None

    def local_app_data(self, *parts):
        return os.path.join(self.user, "AppData", "Local", *parts)

    def window_state(self):
        """The window "Kestrix" as Windows sees it (suite_helper window)."""
        out = subprocess.run(["wine", os.path.join(SUITE_TOOLS, "suite_helper.exe"), "window"],
                             env=self.env, capture_output=True, text=True, timeout=60).stdout
        return dict(line.split(" ", 1) for line in out.splitlines() if " " in line)

    def window_in_front(self):
        return self.window_state().get("foreground") == "1"

    def close_with_alt_f4(self, program, window):
        subprocess.run(["xdotool", "key", "--window", str(window), "alt+F4"], env=self.env,
                       check=True, stderr=subprocess.DEVNULL)
        self.assertEqual(program.wait(30), 0, program.output())

    def test_starts_where_it_should_and_closes_cleanly(self):
        program = self.start()
        window = self.window_of(program)
        # The frame at (10,10), 1280×720 with it, as Windows sees it. With no
        # window manager here, X shows the client area alone once wine has
        # placed it (for a moment first the whole rectangle): where Windows
        # puts the client area inside that frame.
        state = self.window_state()
        self.assertEqual(state["rect"], "10 10 1280 720")
        client = tuple(int(v) for v in state["client"].split())
        x, y, width, height = client
        self.assertTrue(10 < x and 10 < y and x + width <= 1290 and y + height <= 730,
                        "the client area %s inside the frame" % (client,))
        desktop.wait_for(lambda: [geometry(self.env, w) for w in windows(self.env)] == [client],
                         10.0, "the client area placed on X")
        # The product's icon for the taskbar and Alt+Tab (32 px) and the title
        # bar (16 px), pixel for pixel, not Windows' generic one: as the window
        # gives it to the desktop.
        drawn = screen.ico_images(PRODUCT_ICON)
        shown = next((icons for icons in (screen.window_icons(self.env, w)
                                          for w in windows(self.env)) if icons), {})
        self.assertEqual(sorted(shown), [16, 32])
        for size in (16, 32):
            self.assertEqual(shown[size], drawn[size], "the %d px icon" % size)
        # Drawn, not a blank window: the page's grey, the power card's
        # violet, white text on it.
        desktop.wait_for(lambda: self.pixel_is(800, 650, PAGE_GREY), 30.0, "the home page drawn")
        taken = self.shot("home_signed_out")
        red, green, blue = taken.pixel(100, 100)
        self.assertGreater(blue, 200)
        self.assertLess(green, red)
        self.assertIn((255, 255, 255), taken.colours(110, 90, 80, 40))
        # The store in the user's documents, the engine log in LOCALAPPDATA.
        self.assertTrue(os.path.isfile(os.path.join(self.user, "Documents", "data.store")))
        with open(self.local_app_data("lumora", "desktop_vpn.log"), encoding="utf-8") as log:
            self.assertIn("=== DesktopVpnService init ===", log.read())
        # Qt's messages reach the standard error it was given (no console
        # here: Qt alone would hand them to the debugger).
        self.assertIn("lumora.app: first frame shown", program.output())
        self.close_with_alt_f4(program, window)

    # The keyboard, as a person without a mouse uses it: xdotool's keys go to
    # the window with the focus, each press once.
    def key(self, name, times=1):
        for _ in range(times):
            subprocess.run(["xdotool", "key", "--delay", "60", name], env=self.env, check=True,
                           stderr=subprocess.DEVNULL)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "30", text], env=self.env, check=True)

    def pixel_is(self, x, y, colour, within=0):
        """Whether the pixel is COLOUR, each channel WITHIN that much: the
        rasteriser draws a round shape or a gradient repainted in part one
        step off now and then (the node's dot came out (68,160,72))."""
        shown = screen.Shot(self.env["DISPLAY"]).pixel(x, y)
        return all(abs(a - b) <= within for a, b in zip(shown, colour))

    def edge_is(self, box, colour):
        """Whether BOX on the sign-in screen has its top edge in COLOUR at
        both ends, where it stands once the screen has arrived."""
        shot = screen.Shot(self.env["DISPLAY"])
        row = SIGN_IN_EDGES[box]
        return all(all(abs(a - b) <= 2 for a, b in zip(shot.pixel(x, row), colour))
                   for x in (456, 844))

    def wait_for_the_keyboard_in(self, box):
        """Until BOX wears the focus ring: it has the keyboard."""
        desktop.wait_for(lambda: self.edge_is(box, FOCUS_RING), 10.0, "the keyboard in " + box)

    def sign_in(self, backend, service=False):
        """From the home screen signed out to the home screen signed in as
        the gold demo account, by keyboard alone: the Tab order runs
        一键连接, 安装, 首页, 个人信息, 检查更新, 官网, 未登录 on the home
        screen (with the service installed 卸载 and the 全局模式 switch in
        place of 安装), then 返回, 手机号, 密码, 显示密码, 忘记密码？, 登录."""
        desktop.wait_for(lambda: backend.requests("GET /api/setting-data -> 200") == 1, 30.0,
                         "the settings asked for")
        desktop.wait_for(lambda: self.pixel_is(800, 650, PAGE_GREY), 30.0, "the home page drawn")
        desktop.wait_for(self.window_in_front, 20.0, "the window in front")
        self.key("Tab", 8 if service else 7)  # 未登录, the sidebar's footer
        self.key("Return")
        # The sign-in screen: its page grey where the home page has a card.
        # A person waits for it to stand still, then types into the field
        # that shows it has the keyboard: keys sent while the screen slides
        # in are lost.
        desktop.wait_for(lambda: self.pixel_is(700, 620, SIGN_IN_GREY), 20.0, "the sign-in screen")
        desktop.wait_for(lambda: self.edge_is("the phone field", FIELD_BORDER), 20.0,
                         "the sign-in screen in its place")
        self.shot("sign_in")
        self.key("Tab", 2)  # 手机号
        self.wait_for_the_keyboard_in("the phone field")
        self.type("13800000001")
        self.key("Tab")  # 密码
        self.wait_for_the_keyboard_in("the password field")
        self.type("demo-gold-1")
        self.key("Tab", 3)  # 登录
        self.wait_for_the_keyboard_in("the sign-in button")
        self.key("Return")
        desktop.wait_for(lambda: backend.requests("POST /api/login -> 200") == 1, 30.0,
                         "the sign-in sent")
        # Home again, signed in: the account read and a node asked for.
        desktop.wait_for(lambda: backend.requests("GET /api/users/1 -> 200") >= 1, 30.0,
                         "the account read")
        desktop.wait_for(lambda: backend.requests("POST /api/yaml-config/allocate -> 200") == 1,
                         30.0, "a node asked for")
        desktop.wait_for(lambda: self.pixel_is(800, 650, PAGE_GREY), 20.0, "the home page again")

    def connected(self, service=False):
        """Signed in and connected by keyboard, with the user's own proxy
        (off) set before the client started: the backend, the program, its
        window."""
        for name, kind, value in (("ProxyServer", "REG_SZ", "10.1.2.3:3128"),
                                  ("ProxyEnable", "REG_DWORD", "0")):
            subprocess.run(["wine", "reg", "add", INTERNET_SETTINGS, "/v", name, "/t", kind,
                            "/d", value, "/f"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        backend = Backend()
        self.addCleanup(backend.stop)
        program = self.start(backend=backend)
        window = self.window_of(program)
        self.sign_in(backend, service)
        self.shot("home_signed_in")
        # A person waits for the node in the current-node card, then presses
        # once: signed in, the focus is nowhere and Tab reaches 一键连接 first.
        # Past the probes' 75-second backstop: by then the selection has
        # ended, whatever each probe heard.
        self.wait_on_screen(program, backend,
                            lambda: self.pixel_is(343, 429, NODE_FOUND_GREEN, within=2),
                            PROBE_BACKSTOP_S + 15.0, "a node")
        self.key("Tab")
        self.key("Return")
        desktop.wait_for(lambda: backend.requests("POST /api/vpn-session/start -> 200") == 1,
                         60.0, "the session started")
        self.wait_on_screen(program, backend,
                            lambda: self.pixel_is(100, 100, CONNECTED_TEAL, within=2),
                            20.0, "connected")
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyEnable"), "0x1")
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyServer"), "127.0.0.1:7890")
        self.assertTrue(core_running())
        # The core's home in LOCALAPPDATA, with the configuration it runs.
        with open(self.local_app_data("lumora", "mihomo_data", "config.yaml"),
                  encoding="utf-8") as config:
            self.assertIn("mixed-port: %d" % backend.mixed_port, config.read())
        # The account's secrets in the store are DPAPI's, not in the clear:
        # the user record (the name), the token, the current node.
        with open(os.path.join(self.user, "Documents", "data.store"), "rb") as store:
            kept = store.read()
        self.assertIn(b"dpapi:", kept)
        for clear in (b"Gold Demo", b"\"server_address\""):
            self.assertNotIn(clear, kept)
        return backend, program, window

    def assert_the_users_proxy_is_back(self):
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyEnable"), "0x0")
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyServer"), "10.1.2.3:3128")

    def test_connecting_points_wininet_at_the_core_and_disconnecting_puts_it_back(self):
        backend, program, window = self.connected()
        # Once, right after connecting, through the Windows core: the screen
        # counts every byte, and the session's end reports what it showed.
        up, down = 300_000, 120_000
        session_counters = lambda: screen.Shot(self.env["DISPLAY"], *SESSION_COUNTERS).rows
        before = self.settled(session_counters, "the counters at rest")
        if WITH_REAL_CORE:
            # A name only the nodes resolve: it arrives through one or not at all.
            desktop.send_through_tunnel(backend.mixed_port, up, down, host="web.lumora.test")
        else:
            desktop.send_through_tunnel(backend.mixed_port, up, down)
        desktop.wait_for(lambda: session_counters() != before, 10.0, "the traffic shown")
        self.shot("home_connected")

        self.key("Return")  # 断开连接: the focus stayed on the power button
        desktop.wait_for(lambda: backend.requests("POST /api/vpn-session/end -> 200") == 1, 30.0,
                         "the session ended")
        desktop.wait_for(lambda: not core_running(), 20.0, "the core ended")
        self.assert_the_users_proxy_is_back()
        ends = [json.loads(body) for body in backend.bodies("vpn-session/end")]
        self.assertEqual([(end["upload"], end["download"]) for end in ends], [(up, down)])
        saved = backend.bodies("save-data")
        self.assertEqual(len(saved), 1)
        # The gold demo account had used 1001 bytes before.
        self.assertIn("\r\n\r\n%d\r\n" % (1001 + up + down), saved[0])
        if WITH_REAL_CORE:
            self.assertEqual(backend.node_log().count(" --> web.lumora.test:"), 1,
                             backend.node_log())

        self.close_with_alt_f4(program, window)

    def test_the_session_ending_puts_the_proxy_back(self):
        # A logout while connected, its messages sent to every window of the
        # client as Windows sends them: by the time they return (after which
        # Windows may end the process) the user's proxy is back and the
        # session reported. Wine lets the process go on: Qt's own windows
        # heard the end too, so it ends by itself, in order, sending nothing
        # twice and leaving no core behind.
        backend, program, window = self.connected()
        logout = subprocess.run(["wine", os.path.join(SUITE_TOOLS, "suite_helper.exe"),
                                 "end-session"], env=self.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(logout.stdout.splitlines(), ["query answered 1", "ended 1"],
                         logout.stdout + logout.stderr)
        self.assert_the_users_proxy_is_back()
        self.assertEqual(len(backend.bodies("vpn-session/end")), 1)
        self.assertEqual(len(backend.bodies("save-data")), 1)

        self.assertEqual(program.wait(30), 0, program.output())
        desktop.wait_for(lambda: not core_running(), 10.0, "the core ended")
        self.assert_the_users_proxy_is_back()
        self.assertEqual(len(backend.bodies("vpn-session/end")), 1)
        self.assertEqual(len(backend.bodies("save-data")), 1)

    def engine_log(self):
        with open(self.local_app_data("lumora", "desktop_vpn.log"), encoding="utf-8") as log:
            return log.read()

    def service_installed(self):
        return subprocess.run(["wine", "sc", "query", "VpnTunService"], env=self.env,
                              capture_output=True).returncode == 0

    def remove_the_service(self):
        for verb in ("stop", "delete"):
            subprocess.run(["wine", "sc", verb, "VpnTunService"], env=self.env,
                           capture_output=True)
        shutil.rmtree(os.path.join(PREFIX, "drive_c", "ProgramData", "lumora"), ignore_errors=True)

    @unittest.skipUnless(WITH_REAL_CORE, "global mode needs the real core")
    def test_global_mode_that_cannot_start_says_so_and_stays_connected(self):
        # The service installed beforehand, as by an administrator (its
        # installer's console would take the window's foreground).
        self.addCleanup(self.remove_the_service)
        subprocess.run(["wine", os.path.join(RUN_DIR, "tunwarden_install.exe")], env=self.env,
                       check=True, capture_output=True, timeout=60)
        self.assertTrue(self.service_installed())
        backend, program, window = self.connected(service=True)
        # The focus is on the power button; 卸载 and then the switch follow.
        self.key("Tab", 2)
        self.key("Return")
        # The service runs the core beside it as SYSTEM, in global mode.
        # Wine has no TUN device; its core ends at the route monitor wine
        # lacks, so the client waits out the readiness limit (30 s), then
        # says so and goes on through the sidecar, never dropping the
        # connection.
        # A person reads the notice while it shows (4 s).
        notice_red = (255, 82, 82)
        self.wait_on_screen(program, backend,
                            lambda: self.pixel_is(640, 690, notice_red, within=40), 60.0,
                            "the fallback told")
        self.shot("home_global_mode_fell_back")
        self.assertIn("handoff: TUN timeout", self.engine_log())
        service_log = os.path.join(PREFIX, "drive_c", "ProgramData", "lumora", "service.log")
        with open(service_log, encoding="utf-8") as log:
            said = log.read()
        self.assertIn("mihomo spawned, PID: ", said)
        self.assertIn("mihomo exited, code: ", said)
        self.wait_on_screen(program, backend,
                            lambda: "handoff: sidecar running again" in self.engine_log(), 30.0,
                            "the sidecar back")
        # Still the one connection, behind the system proxy.
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyEnable"), "0x1")
        self.assertEqual(registry(self.env, INTERNET_SETTINGS, "ProxyServer"), "127.0.0.1:7890")
        self.assertEqual(backend.requests("POST /api/vpn-session/start -> 200"), 1)
        self.assertEqual(backend.requests("POST /api/vpn-session/end -> 200"), 0)
        # The traffic goes on through the sidecar's core and its node.
        desktop.send_through_tunnel(backend.mixed_port, 1000, 1000, host="web.lumora.test")

    def start_a_second_copy(self):
        second = self.start("second")
        self.assertEqual(second.wait(60), 0, second.output())

    def test_a_second_copy_brings_the_first_to_the_front(self):
        first = self.start()
        self.window_of(first)
        desktop.wait_for(self.window_in_front, 20.0, "the window in front")
        # Another program's window in front (Windows' own notepad)...
        other = subprocess.Popen(["wine", "notepad"], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: other.kill() or other.wait(30))
        desktop.wait_for(lambda: self.window_state().get("foreground") == "0", 30.0,
                         "another window in front")
        # ...then the program started again: the first comes to the front and
        # the second ends, leaving one window.
        self.start_a_second_copy()
        desktop.wait_for(self.window_in_front, 10.0, "the first window in front again")
        self.assertIsNone(first.process.poll())
        self.assertEqual(len(windows(self.env)), 1)
        # Minimised, it comes back too.
        subprocess.run(["wine", os.path.join(SUITE_TOOLS, "suite_helper.exe"), "minimise"],
                       env=self.env, check=True, timeout=60)
        desktop.wait_for(lambda: self.window_state().get("iconic") == "1", 10.0, "minimised")
        self.start_a_second_copy()
        desktop.wait_for(lambda: self.window_state().get("iconic") == "0", 10.0, "restored")
        desktop.wait_for(self.window_in_front, 10.0, "the restored window in front")


if __name__ == "__main__":
    unittest.main(verbosity=2)
