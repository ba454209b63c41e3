#!/usr/bin/python3
"""What a person does with the built program, on a private desktop: the
window's controls are found and pressed through the accessibility tree, text
arrives as key presses. Run alone: `ctest --preset debug -R user_journeys`,
or one scenario with `tests/e2e/user_journeys.py FirstRun.test_register`
and the LUMORA_PATH, BACKENDSIM_PATH and CORESIM_PATH of a build."""

import http.server
import os
import socket
import sys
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


class Sink(http.server.BaseHTTPRequestHandler):
    """Takes a posted body and answers when all of it arrived."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Journey(unittest.TestCase):
    """One run of the program; it must close with status 0 (no leak, no
    crash) at the end."""

    backend_args = ()

    def setUp(self):
        self.lumora = desktop.Lumora(backend_args=self.backend_args).start()
        self.addCleanup(self._closes_cleanly)
        try:
            self.screen = desktop.Screen(self.lumora.program.pid)
        except AssertionError as missing:
            raise AssertionError("%s; the program said:\n%s" %
                                 (missing, self.lumora.output_text()[-3000:])) from None

    def _closes_cleanly(self):
        status = self.lumora.close()
        self.assertEqual(status, 0, self.lumora.output_text()[-3000:])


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
    def setUp(self):
        self.mixed_port = free_port()
        self.backend_args = ("--mixed-port", str(self.mixed_port))
        super().setUp()

    def send_through_the_core(self, size=300_000):
        sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
        try:
            proxy = urllib.request.ProxyHandler(
                {"http": "http://127.0.0.1:%d" % self.mixed_port})
            opener = urllib.request.build_opener(proxy)
            opener.open(urllib.request.Request(
                "http://127.0.0.1:%d/upload" % sink.server_address[1], data=b"x" * size,
                method="POST"), timeout=20).read()
        finally:
            sink.shutdown()

    def test_sign_in_connect_and_see_the_traffic(self):
        screen = self.screen
        screen.press("未登录")
        screen.type_into("手机号", "13800000001")
        screen.type_into("密码", "demo-gold-1")
        screen.press("登录", screen.atspi.ROLE_PUSH_BUTTON)
        desktop.wait_for(lambda: screen.shows("Gold Demo"), what="the name in the footer")
        # A press while the node configuration is still being prepared is
        # told to wait: press again, as a person would.
        def connected():
            if screen.shows("已连接"):
                return True
            if not screen.shows("连接中..."):
                screen.press("一键连接")
                time.sleep(1)
            return False
        desktop.wait_for(connected, 60, "the connection")
        # The session's first reading sets its baseline: send until it shows.
        for _ in range(5):
            self.send_through_the_core()
            try:
                desktop.wait_for(lambda: screen.text_matching(r"会话上传 [\d.]+ KB"), 4,
                                 "the upload in the session tile")
                break
            except AssertionError:
                continue
        self.assertTrue(screen.text_matching(r"会话上传 [\d.]+ KB"), screen.dump())
        screen.press("断开连接")
        desktop.wait_for(lambda: screen.shows("未连接"), 20, "the disconnection")
        self.assertTrue(screen.text_matching(r"累计用量 [\d.]+ KB"), screen.dump())


if __name__ == "__main__":
    unittest.main(verbosity=2)
