#!/usr/bin/env python3
"""Start-up time of the desktop program beside surf (also WebKitGTK).

Both run on one private Xvfb. Each run is timed from the exec until a
beacon request reaches a local HTTP server:
  - kelo_agent_desktop: a page script calls `greet` through the bridge and
    sends the beacon when the answer has arrived (the page's first answered
    command);
  - surf: a local HTML file sends the beacon from an inline script.
Runs alternate between the two; the first run of each is a warm-up.

usage: bench/gtk_startup.py [path/to/kelo_agent_desktop] [runs]
"""
import http.server
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "kelo_agent_desktop")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
LIMIT = 60.0

beacons = queue.Queue()


class Beacon(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        beacons.put((self.path, time.monotonic()))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def timed_run(cmd, env, tag):
    while not beacons.empty():
        beacons.get_nowait()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = None
    try:
        while True:
            path, t = beacons.get(timeout=LIMIT)
            if path.startswith("/" + tag):
                elapsed = t - t0
                break
    except queue.Empty:
        pass
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return elapsed


def main():
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is needed (apt-get install xvfb)")
    if not shutil.which("surf"):
        sys.exit("surf is needed for the comparison (apt-get install surf)")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Beacon)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="kelo-bench-")
    try:
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        script = os.path.join(tmp, "bench.js")
        with open(script, "w") as f:
            f.write("window.__KELO__.invoke('greet', {name: 'bench'}).then(function () {"
                    " fetch('http://127.0.0.1:%d/kelo', {mode: 'no-cors'}); });\n" % port)
        page = os.path.join(tmp, "page.html")
        with open(page, "w") as f:
            f.write("<!doctype html><html><head><meta charset='utf-8'><title>surf</title><script>"
                    "fetch('http://127.0.0.1:%d/surf', {mode: 'no-cors'});</script></head>"
                    "<body><h1>surf</h1></body></html>\n" % port)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS") and not k.startswith("XDG_")}
        env.update({"DISPLAY": display, "HOME": home, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
                    "KELO_TEST_PAGE_SCRIPT": script})
        kelo_cmd = [os.path.abspath(PROGRAM)]
        surf_cmd = ["surf", "file://" + page]
        results = {"kelo_agent_desktop": [], "surf": []}
        for i in range(RUNS + 1):
            k = timed_run(kelo_cmd, env, "kelo")
            s = timed_run(surf_cmd, env, "surf")
            if i == 0:
                continue  # warm-up
            if k is not None:
                results["kelo_agent_desktop"].append(k)
            if s is not None:
                results["surf"].append(s)
        print("start-up to first answer, %d runs each (seconds):" % RUNS)
        for name, values in results.items():
            if not values:
                print("  %-20s no run finished" % name)
                continue
            print("  %-20s median %.3f  min %.3f  max %.3f  (%d ok)" % (
                name, statistics.median(values), min(values), max(values), len(values)))
    finally:
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
