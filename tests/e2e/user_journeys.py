#!/usr/bin/python3
"""What a person does with the built program, on a private desktop: the
window's controls are found and pressed through the accessibility tree, text
arrives as key presses. Run alone: `ctest --preset debug -R user_journeys`,
or one scenario with `tests/e2e/user_journeys.py FirstRun.test_register`
and the LUMORA_PATH, BACKENDSIM_PATH and CORESIM_PATH of a build."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

desktop.session()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ended(pid):
    """Gone, or a zombie nobody reaps (a container's first process may not)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class Garbage(http.server.BaseHTTPRequestHandler):
    """A backend that answers everything, with bytes that are no answer."""

    def answer(self):
        body = b"\x00<html>{[garbage"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


class Journey(unittest.TestCase):
    """One run of the program; it must close with status 0 (no leak, no
    crash) at the end."""

    gsettings = "memory"
    backend_options = ()
    # The exit status the program must end with.
    exit_status = 0
    extra_env = {}
    # The core the program runs: None for the stand-in.
    core_path = None

    def backend_url(self):
        """Another backend for the program than the development one."""
        return None

    def setUp(self):
        self.mixed_port = free_port()
        self.lumora = desktop.Lumora(
            backend_args=("--mixed-port", str(self.mixed_port), *self.backend_options),
            gsettings=self.gsettings, extra_env=dict(self.extra_env),
            core=self.core_path)
        self.lumora.url = self.backend_url() or self.lumora.url
        self.lumora.start()
        self.addCleanup(self._closes_cleanly)
        try:
            self.screen = desktop.Screen(self.lumora.program.pid)
        except AssertionError as missing:
            raise AssertionError("%s; the program said:\n%s" %
                                 (missing, self.lumora.output_text()[-3000:])) from None

    def _closes_cleanly(self):
        status = self.lumora.close()
        self.assertEqual(status, self.exit_status, self.lumora.output_text()[-3000:])


    def backend_log(self):
        """Every request the backend received, in order (a backend started
        with --dev-control)."""
        with urllib.request.urlopen(self.lumora.url + "/__sim/requests", timeout=10) as answer:
            return json.load(answer)

    def backend_requests(self, endpoint):
        """The bodies the backend received at /api/<endpoint>, in order."""
        return [r["body"] for r in self.backend_log() if r["path"] == "/api/" + endpoint]

    def sign_in(self, phone, password, name):
        self.screen.sign_in(phone, password, name)

    def core(self):
        """The process id of the program's one core."""
        cores = subprocess.run(["pgrep", "-P", str(self.lumora.program.pid)],
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(len(cores), 1, cores)
        return int(cores[0])

    def proxy_mode(self):
        """The desktop's proxy mode (readable with the keyfile settings)."""
        return self.lumora.gsetting("org.gnome.system.proxy", "mode")

    def connected_with_the_proxy_on(self):
        """Signed in to the gold demo account and connected; the core's
        process id."""
        self.assertEqual(self.proxy_mode(), "'none'")
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        self.connect()
        desktop.wait_for(lambda: self.proxy_mode() == "'manual'", 10, "the system proxy on")
        return self.core()

    def session_reports(self):
        """How many session ends, usage stores and releases the backend got."""
        released = [r for r in self.backend_log() if r["path"].endswith("/release")]
        return (len(self.backend_requests("vpn-session/end")),
                len(self.backend_requests("save-data")), len(released))

    def disconnect_and_see_it_counted(self, up, down):
        """The session showed exactly `up` and `down` (300,000 and 120,000
        bytes); one press disconnects, and the screen, the session's end and
        the stored usage carry exactly them."""
        screen = self.screen
        screen.find("会话上传 293.0 KB", timeout=5)
        screen.find("会话下载 117.2 KB")
        screen.press("断开连接")
        screen.find("未连接", timeout=20)
        # The demo account had used 1001 bytes before.
        screen.find("累计用量 411.1 KB")
        desktop.wait_for(lambda: self.backend_requests("save-data") and
                         self.backend_requests("vpn-session/end"), 10, "the session's reports")
        ends = [json.loads(body) for body in self.backend_requests("vpn-session/end")]
        self.assertEqual([(end["upload"], end["download"]) for end in ends], [(up, down)])
        saved = self.backend_requests("save-data")
        self.assertEqual(len(saved), 1)
        self.assertIn("\r\n\r\n%d\r\n" % (1001 + up + down), saved[0])

    def wait_for_the_nodes(self):
        """Until the node configuration is in: the current-node card names one."""
        desktop.wait_for(lambda: self.screen.text_matching(r"当前节点 \S.*"), 30,
                         "a node in the current-node card")

    def connect(self):
        """Connects as a person would: the node configuration in (a press
        before it is refused, "正在加载节点配置，请稍候..."), one press, and
        the card says "已连接"."""
        self.wait_for_the_nodes()
        self.screen.press("一键连接")
        try:
            self.screen.find("已连接", timeout=20)
        except AssertionError:
            self.fail("never connected; the program said:\n%s" %
                      self.lumora.output_text()[-4000:])


REAL_CORE = os.environ.get("REAL_CORE_PATH", "")


@unittest.skipUnless(os.access(REAL_CORE, os.X_OK), "no real core (scripts/real-core builds it)")
class ThroughTheRealCore(Journey):
    """The program with the real core, mihomo, and nodes that are real VLESS
    servers run by it: the bytes go program's core, node, destination."""

    core_path = REAL_CORE

    def setUp(self):
        self.nodes = tempfile.mkdtemp(prefix="lumora-e2e-nodes-")
        self.addCleanup(shutil.rmtree, self.nodes, True)
        self.backend_options = ("--dev-control", "--node-core", REAL_CORE,
                                "--node-dir", self.nodes)
        super().setUp()

    def node_log(self):
        with open(os.path.join(self.nodes, "node.log")) as log:
            return log.read()

    def test_a_page_goes_through_a_node_and_every_byte_counts(self):
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        self.connect()
        # A name only the nodes resolve: it arrives through one or not at all.
        up, down = 300_000, 120_000
        desktop.send_through_tunnel(self.mixed_port, up, down, host="web.lumora.test")
        self.disconnect_and_see_it_counted(up, down)
        self.assertEqual(self.node_log().count(" --> web.lumora.test:"), 1, self.node_log())


class FirstRun(Journey):
    def test_register(self):
        screen = self.screen
        screen.find("未连接")
        screen.find("未登录")
        # The user area signs in; from there, a new account.
        screen.press("未登录")
        screen.press("注册")
        for field, text in (("昵称", "Eve"), ("手机号", "13900000077"),
                            ("邮箱", "eve@example.test"), ("密码", "secret-77"),
                            ("确认密码", "secret-77")):
            screen.type_into(field, text)
        screen.press("注册", screen.atspi.ROLE_PUSH_BUTTON)
        desktop.wait_for(lambda: screen.shows("Eve"), what="the name in the footer")
        self.assertTrue(screen.shows("未连接"))


class Connection(Journey):
    backend_options = ("--dev-control",)

    def test_sign_in_connect_and_see_the_traffic(self):
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        self.connect()
        # Once, right after connecting: every byte is counted, the first
        # second's too.
        up, down = 300_000, 120_000
        desktop.send_through_tunnel(self.mixed_port, up, down)
        self.disconnect_and_see_it_counted(up, down)

    def test_buy_a_plan_then_connect(self):
        screen = self.screen
        self.sign_in("13800000003", "demo-free-3", "Free Demo")
        # Refused for lack of a plan: the plans open.
        screen.press("一键连接")
        screen.find("会员购买", timeout=30)
        screen.press_matching(r"\d+天会员 ¥[\d.]+")
        screen.press("继续", screen.atspi.ROLE_PUSH_BUTTON)
        screen.find("订阅成功", timeout=20)
        screen.find("您的订阅计划已激活", timeout=20)
        screen.press("返回")
        self.connect()



class KeyboardOnly(Journey):
    """Tab, Shift+Tab, Return, Escape and typed characters only; where the
    focus is, read back over the accessibility tree at every step."""

    def test_sign_in_after_a_refusal_connect_and_sign_out(self):
        screen = self.screen
        focus = desktop.Focus()
        self.addCleanup(focus.close)
        focus.to_window("Kestrix")  # the user turns to the window
        desktop.wait_for(screen.window_active, 10, "the window in front")
        screen.tab_to("未登录")
        screen.key("Return")
        screen.tab_to("手机号")
        screen.type("13800000001")
        screen.tab_to("密码")
        screen.type("wrong-1")
        screen.tab_to("登录")
        screen.key("Return")
        screen.find("Login Failed")
        # Back into the password field, which takes the keys again.
        screen.tab_to("密码", backwards=True)
        for _ in "wrong-1":
            screen.key("BackSpace")
        screen.type("demo-gold-1")
        screen.tab_to("登录")
        screen.key("Return")
        screen.find("Gold Demo")
        self.wait_for_the_nodes()
        screen.tab_to("一键连接")
        screen.key("Return")
        screen.find("已连接", timeout=20)
        screen.tab_to("个人信息")
        screen.key("Return")
        screen.tab_to("退出登录")
        screen.key("Return")
        screen.find("确定要退出登录吗？")
        # The dialog has the keyboard: Escape closes it, still signed in.
        desktop.wait_for(lambda: screen.focused_name() == "OK", 5, "the focus in the dialog")
        screen.key("Escape")
        desktop.wait_for(lambda: not screen.shows("确定要退出登录吗？"), 5, "the dialog closed")
        self.assertTrue(screen.shows("Gold Demo"))
        # Opened again, Return confirms.
        screen.tab_to("退出登录")
        screen.key("Return")
        screen.find("确定要退出登录吗？")
        desktop.wait_for(lambda: screen.focused_name() == "OK", 5, "the focus in the dialog")
        screen.key("Return")
        screen.find("欢迎回来")  # signed out, on the sign-in screen


class Ending(Journey):
    """The desktop's own proxy settings (GNOME's, in a keyfile) when a
    connected client ends: closed, or killed."""

    gsettings = "keyfile"
    backend_options = ("--dev-control",)

    def test_killed_while_connected(self):
        lumora = self.lumora
        core = self.connected_with_the_proxy_on()
        lumora.program.kill()
        lumora.program.wait()
        # The core goes with its client; the desktop still points at it.
        desktop.wait_for(lambda: ended(core), 2, "the core's end")
        self.assertEqual(self.proxy_mode(), "'manual'")
        # The next start puts the desktop back as it was, and is not connected.
        lumora.start()
        self.screen = desktop.Screen(lumora.program.pid)
        desktop.wait_for(lambda: self.proxy_mode() == "'none'", 10, "the system proxy back")
        self.screen.find("未连接")
        self.screen.find("Gold Demo")

    def test_the_core_dies(self):
        screen = self.screen
        os.kill(self.connected_with_the_proxy_on(), signal.SIGKILL)
        killed = time.monotonic()
        desktop.wait_for(lambda: screen.shows("未连接"), 20, "the disconnection")
        desktop.wait_for(lambda: screen.shows("连接已断开"), 20, "the notice")
        # Told, not asserted: a loaded machine stretches it.
        print("\nthe notice showed %.1f s after the core's end" % (time.monotonic() - killed),
              file=sys.stderr)
        desktop.wait_for(lambda: self.proxy_mode() == "'none'", 10, "the system proxy back")

    def ends_in_order(self, ending):
        """Ended by the signal `ending` while connected: a clean exit, the
        proxy back as it was, no core left, and the backend heard the
        session's end and its usage, and has the allocation back, before the
        program ended."""
        lumora = self.lumora
        core = self.connected_with_the_proxy_on()
        lumora.program.send_signal(ending)
        self.assertEqual(lumora.program.wait(30), 0, lumora.output_text()[-3000:])
        self.assertTrue(ended(core))
        self.assertEqual(self.proxy_mode(), "'none'")
        self.assertEqual(self.session_reports(), (1, 1, 1))

    def test_closed_while_connected(self):
        # Closed as the desktop closes it at logout.
        self.ends_in_order(signal.SIGTERM)

    def test_hung_up_while_connected(self):
        # Its terminal gone.
        self.ends_in_order(signal.SIGHUP)

    def test_quit_and_started_again(self):
        # Each start allocates: each quit must give it back, or the account's
        # two lines are used up by the third start.
        lumora = self.lumora
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        for start in range(3):
            self.wait_for_the_nodes()
            lumora.program.terminate()
            self.assertEqual(lumora.program.wait(30), 0, lumora.output_text()[-3000:])
            lumora.start()
            self.screen = desktop.Screen(lumora.program.pid)
        self.connect()
        self.assertFalse(self.screen.shows("当前线路已满"))
        self.assertEqual(self.session_reports()[2], 3)  # the releases


class LostDisplay(Journey):
    """The connection to the display breaks (a logout without a window
    close, the display server gone): Qt ends the process at once."""

    gsettings = "keyfile"
    backend_options = ("--dev-control",)
    exit_status = 1  # Qt's, for a broken display connection

    def test_the_display_server_goes_while_connected(self):
        # Signed in on the shared display (the keyboard reaches only that
        # one), then started again on a display of its own and connected.
        lumora = self.lumora
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        lumora.program.terminate()
        self.assertEqual(lumora.program.wait(30), 0, lumora.output_text()[-3000:])
        own = {}
        display = desktop.virtual_display(own)
        self.addCleanup(display.wait)
        self.addCleanup(display.terminate)
        lumora.extra_env.update(own)
        lumora.start()
        self.screen = desktop.Screen(lumora.program.pid)
        self.connect()
        desktop.wait_for(lambda: self.proxy_mode() == "'manual'", 10, "the system proxy on")
        core = self.core()

        display.kill()
        display.wait()
        self.assertEqual(lumora.program.wait(30), 1, lumora.output_text()[-3000:])
        self.assertIn("The X11 connection broke", lumora.output_text())
        desktop.wait_for(lambda: ended(core), 5, "the core's end")
        self.assertEqual(self.proxy_mode(), "'none'")
        # The session's end and usage, and both allocations back (the first
        # start's at its quit).
        self.assertEqual(self.session_reports(), (1, 1, 2))


class Background(Journey):
    def test_the_desktop_tells_of_the_end(self):
        # Behind another window the end comes as a desktop notification, and
        # not as a notice in the window.
        service = desktop.NotificationService()
        self.addCleanup(service.stop)
        screen = self.screen
        self.sign_in("13800000001", "demo-gold-1", "Gold Demo")
        self.connect()
        focus = desktop.Focus()
        self.addCleanup(focus.close)
        focus.to_window("Kestrix")
        desktop.wait_for(screen.window_active, 10, "the window in front")
        focus.elsewhere()
        desktop.wait_for(lambda: not screen.window_active(), 10, "another window in front")
        os.kill(self.core(), signal.SIGKILL)
        desktop.wait_for(lambda: service.received, 20, "the desktop notification")
        self.assertEqual(service.received, [("VPN 连接已断开", "连接意外中断")])
        screen.find("未连接")
        self.assertFalse(screen.shows("连接已断开"), screen.dump())


class BackendEndsTheConnection(Journey):
    gsettings = "keyfile"
    backend_options = ("--dev-control",)

    def test_signed_in_elsewhere(self):
        screen = self.screen
        self.connected_with_the_proxy_on()
        # The demo account (the backend's first user) signs in on another
        # device; the next heartbeat, within a minute, is refused.
        request = urllib.request.Request(
            self.lumora.url + "/__sim/sign-in-elsewhere", data=json.dumps({"user_id": 1}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(request, timeout=10).read()
        screen.find("账号已在其他设备登录，当前连接已断开", timeout=90)
        screen.find("未连接")
        # Signed out: the footer says so once the screen changes.
        screen.press("个人信息")
        screen.press("首页")
        screen.find("未登录")
        desktop.wait_for(lambda: self.proxy_mode() == "'none'", 10, "the system proxy back")


class SecondCopy(Journey):
    """On a display of its own with a window manager (openbox), which decides
    whether a window may take the focus, as on a desktop."""

    def setUp(self):
        own = {}
        display = desktop.virtual_display(own)
        self.addCleanup(display.wait)
        self.addCleanup(display.terminate)
        manager = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **own},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait)
        self.addCleanup(manager.terminate)
        self.extra_env = own
        self.focus = desktop.Focus(own["DISPLAY"])
        self.addCleanup(self.focus.close)
        super().setUp()

    def start_a_second_copy(self):
        second = subprocess.run([self.lumora.paths["LUMORA_PATH"]],
                                env=self.lumora.environment(), capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr[-3000:])
        self.assertNotIn("Lumora cannot start", second.stderr)

    def test_a_second_copy_shows_the_first(self):
        # Started again (from the menu, say) while another window is in
        # front: the running window comes to the front, the second copy ends.
        screen = self.screen
        desktop.wait_for(screen.window_active, 10, "the window in front")
        self.focus.elsewhere()
        desktop.wait_for(lambda: not screen.window_active(), 10, "another window in front")
        self.start_a_second_copy()
        desktop.wait_for(screen.window_active, 10, "the first window in front again")
        # Minimised, it comes back too.
        self.focus.minimise("Kestrix")
        desktop.wait_for(lambda: not screen.window_active(), 10, "the window minimised")
        self.start_a_second_copy()
        desktop.wait_for(screen.window_active, 10, "the window restored and in front")
        # The first goes on as it was.
        screen.find("未连接")
        screen.find("未登录")


class BrokenBackend(Journey):
    def backend_url(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Garbage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d" % server.server_address[1]

    def test_garbage_answers(self):
        # The window stays usable: signing in says why it failed, and the
        # other screens still open.
        screen = self.screen
        screen.find("未连接")
        screen.send_sign_in("13800000001", "demo-gold-1")
        desktop.wait_for(lambda: screen.text_matching(r".*the reply is not JSON.*"), 30,
                         "the failure's notice")
        screen.press("注册")
        screen.find("注册以继续")


class SilentBackend(Journey):
    def backend_url(self):
        # Connections are taken (by the kernel) and never answered.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(128)
        self.addCleanup(silent.close)
        return "http://127.0.0.1:%d" % silent.getsockname()[1]

    def test_no_answer(self):
        # While the sign-in waits for its answer the window goes on working;
        # the time-out is said.
        screen = self.screen
        screen.find("未连接")
        screen.send_sign_in("13800000001", "demo-gold-1")
        screen.press("注册")
        screen.find("注册以继续")
        screen.press("返回")
        desktop.wait_for(lambda: screen.text_matching(r".*no answer within.*|.*timed out.*"), 90,
                         "the time-out's notice")


if __name__ == "__main__":
    unittest.main(verbosity=2)
