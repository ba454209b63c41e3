#!/usr/bin/python3
"""A long connection through the built program on a private desktop:
signed in and connected for SOAK_MINUTES (30) with traffic flowing through
the core and the real heartbeat, then SOAK_RECONNECTS (50) disconnects and
reconnects. Prints the program's resident memory, open file descriptors,
threads and the engine log's size at the start, after the connection and at
the end. With REAL_CORE_PATH (mihomo) the program runs the real core and the
traffic goes through a real node; without it, coresim. Run with `make soak`
(release build)."""

import atexit
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import desktop  # noqa: E402

desktop.session()

MINUTES = float(os.environ.get("SOAK_MINUTES", "30"))
RECONNECTS = int(os.environ.get("SOAK_RECONNECTS", "50"))
REAL_CORE = os.environ.get("REAL_CORE_PATH", "")
WITH_REAL_CORE = os.access(REAL_CORE, os.X_OK)
# With the real core, a name only the nodes resolve: the bytes go through one.
SINK_HOST = "web.lumora.test" if WITH_REAL_CORE else "127.0.0.1"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def figures(lumora):
    pid = lumora.program.pid
    with open("/proc/%d/status" % pid) as status:
        text = status.read()
    log_size = 0
    for folder, _, files in os.walk(lumora.home):
        if "desktop_vpn.log" in files:
            log_size = os.path.getsize(os.path.join(folder, "desktop_vpn.log"))
    return {
        "resident memory (MiB)": int(re.search(r"VmRSS:\s+(\d+)", text).group(1)) / 1024,
        "open file descriptors": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": int(re.search(r"Threads:\s+(\d+)", text).group(1)),
        "engine log (KiB)": log_size / 1024,
    }


class Traffic:
    """Posts 200 KB through the core every half second until stopped."""

    def __init__(self, port):
        self.port, self.sent, self.failed = port, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.5):
            try:
                desktop.send_through_proxy(self.port, 200_000, host=SINK_HOST)
                self.sent += 200_000
            except Exception:  # between a disconnect and the next connect
                self.failed += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


def connect(screen):
    for _ in range(3):
        screen.press("一键连接")
        try:
            return screen.find("已连接", timeout=30)
        except AssertionError:
            continue
    raise AssertionError("never connected")


def main():
    mixed_port = free_port()
    backend_args = ("--mixed-port", str(mixed_port))
    nodes = tempfile.mkdtemp(prefix="lumora-soak-nodes-")
    atexit.register(shutil.rmtree, nodes, True)
    if WITH_REAL_CORE:
        backend_args += ("--node-core", REAL_CORE, "--node-dir", nodes)
    print("core: %s" % (REAL_CORE if WITH_REAL_CORE else "coresim"), flush=True)
    lumora = desktop.Lumora(backend_args=backend_args, core=REAL_CORE if WITH_REAL_CORE else None)
    lumora.start()
    screen = desktop.Screen(lumora.program.pid)
    screen.sign_in("13800000001", "demo-gold-1", "Gold Demo")
    connect(screen)
    time.sleep(20)  # the first readings and the session's opening calls
    rows = [("start", figures(lumora))]
    traffic = Traffic(mixed_port)
    began = time.monotonic()
    while time.monotonic() - began < MINUTES * 60:
        time.sleep(min(300, MINUTES * 60 - (time.monotonic() - began)))
        print("%5.1f min connected: %s" % ((time.monotonic() - began) / 60, figures(lumora)),
              flush=True)
    if not screen.shows("已连接"):
        raise AssertionError("the connection ended by itself:\n" + lumora.output_text()[-3000:])
    rows.append(("after %g min connected" % MINUTES, figures(lumora)))
    for _ in range(RECONNECTS):
        screen.press("断开连接")
        screen.find("未连接", timeout=30)
        connect(screen)
    time.sleep(20)
    rows.append(("after %d reconnects" % RECONNECTS, figures(lumora)))
    traffic.stop()
    status = lumora.close()
    if WITH_REAL_CORE:
        with open(os.path.join(nodes, "node.log")) as log:
            through_nodes = log.read().count(" --> %s:" % SINK_HOST)
        print("%d connections through the nodes" % through_nodes)
        if through_nodes == 0:
            raise AssertionError("nothing went through the nodes")

    print("\n%-24s" % "" + "".join("%24s" % name for name, _ in rows))
    for measure in rows[0][1]:
        print("%-24s" % measure + "".join("%24.1f" % values[measure] for _, values in rows))
    print("\n%.0f MB sent through the core (%d sends failed, during reconnects); exit status %s"
          % (traffic.sent / 1e6, traffic.failed, status))
    if status != 0:
        print(lumora.final_output[-3000:])
        sys.exit(1)
    # Sockets and worker threads come and go; more than this is growth. The
    # engine log is appended to on every connect, by design.
    start, end = rows[0][1], rows[-1][1]
    allowances = {"resident memory (MiB)": start["resident memory (MiB)"] / 4,
                  "open file descriptors": 10, "threads": 4}
    grown = [measure for measure, allowed in allowances.items()
             if end[measure] - start[measure] > allowed]
    if grown:
        print("grew beyond noise: " + ", ".join(grown))
        sys.exit(1)


if __name__ == "__main__":
    main()
