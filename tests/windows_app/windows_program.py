#!/usr/bin/python3
"""The Windows program as a person meets it, run under wine on a virtual
display: the cross-built lumora.exe with Qt deployed beside it, in a wine
prefix of its own whose user folders are its own (not the developer's
home). Wine has no accessibility bridge to Linux, so the state is read back
from the window (its place, its pixels), the files the program writes under
the prefix and the exit codes.

Usage: windows_program.py PROGRAM_DIR WORK_DIR [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import desktop  # noqa: E402
import screen  # noqa: E402

PROGRAM_DIR = os.path.abspath(sys.argv[1])
WORK_DIR = os.path.abspath(sys.argv[2])
del sys.argv[1:3]

PREFIX = os.path.join(WORK_DIR, "wineprefix")
SCREENSHOTS = os.path.join(WORK_DIR, "screenshots")
PAGE_GREY = (245, 245, 245)
USER_FOLDERS = ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos")


def wine_env(display):
    env = dict(os.environ)
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               DISPLAY=display)
    return env


def make_prefix(env):
    """A fresh prefix: user folders of its own, and the Qt settings the
    program reads (wine passes no QT_* variable from Linux, so they go to
    the Windows environment in the registry)."""
    shutil.rmtree(PREFIX, ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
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
    for name, value in (("QT_QUICK_BACKEND", "software"), ("QT_FORCE_STDERR_LOGGING", "1")):
        subprocess.run(["wine", "reg", "add", r"HKCU\Environment", "/v", name, "/d", value, "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    return user


class Program:
    """lumora.exe running under wine, its output kept in WORK_DIR."""

    def __init__(self, env, name):
        self.env = env
        self.out_path = os.path.join(WORK_DIR, name + ".out")
        self.err_path = os.path.join(WORK_DIR, name + ".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(["wine", os.path.join(PROGRAM_DIR, "lumora.exe")],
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

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env)
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def start(self, name="lumora"):
        program = Program(self.env, name)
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

    def shot(self, name):
        taken = screen.Shot(self.env["DISPLAY"])
        taken.save_png(os.path.join(SCREENSHOTS, name + ".png"))
        return taken

    def local_app_data(self, *parts):
        return os.path.join(self.user, "AppData", "Local", *parts)

    def test_starts_where_it_should_and_closes_cleanly(self):
        program = self.start()
        window = self.window_of(program)
        # The frame at (10,10), 1280×720 with it (no window manager here:
        # wine draws the frame inside the X window).
        # wine may map the client area as a window of the same name too.
        self.assertIn((10, 10, 1280, 720), [geometry(self.env, w) for w in windows(self.env)])
        # Drawn, not a blank window: the page's grey, the power card's
        # violet, white text on it.
        desktop.wait_for(lambda: screen.Shot(self.env["DISPLAY"]).pixel(800, 650) == PAGE_GREY,
                         30.0, "the home page drawn")
        taken = self.shot("home_signed_out")
        red, green, blue = taken.pixel(100, 100)
        self.assertGreater(blue, 200)
        self.assertLess(green, red)
        self.assertIn((255, 255, 255), taken.colours(110, 90, 80, 40))
        # The store in the user's documents, the engine log in LOCALAPPDATA.
        self.assertTrue(os.path.isfile(os.path.join(self.user, "Documents", "data.store")))
        with open(self.local_app_data("lumora", "desktop_vpn.log"), encoding="utf-8") as log:
            self.assertIn("=== DesktopVpnService init ===", log.read())
        # Alt+F4 closes it: exit 0.
        subprocess.run(["xdotool", "key", "--window", str(window), "alt+F4"], env=self.env,
                       check=True, stderr=subprocess.DEVNULL)
        self.assertEqual(program.wait(30), 0, program.output())

    def test_a_second_copy_hands_over(self):
        first = self.start()
        self.window_of(first)
        second = self.start("second")
        self.assertEqual(second.wait(60), 0, second.output())
        self.assertIsNone(first.process.poll())
        self.assertEqual(len(windows(self.env)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
