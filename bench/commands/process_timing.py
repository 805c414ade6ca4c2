"""What the command benches share: one process's wall time and peak memory,
the median of repeated runs, and a private home for kelo-invoke, so that a
bench never touches the stores of the person running it."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, env=None):
    """Wall time in ms and peak resident size in bytes of one process, the
    peak as GNU time (/usr/bin/time, Debian package "time") reports it (a
    child of this process would count the pages it shared with it before its
    program started)."""
    with tempfile.NamedTemporaryFile("r") as report:
        full = ["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd
        t0 = time.perf_counter()
        done = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        ms = (time.perf_counter() - t0) * 1000
        if done.returncode != 0:
            sys.exit(f"{cmd[:2]} failed: {done.stderr.decode(errors='replace')[:300]}")
        peak_kib = int(report.read().split()[-1])
    return ms, peak_kib * 1024


def measure(cmd, repeat, env=None, before=None):
    """The median wall time in ms and the largest peak of REPEAT runs; before,
    when given, runs ahead of each."""
    times, peaks = [], []
    for _ in range(repeat):
        if before:
            before()
        ms, peak = run(cmd, env)
        times.append(ms)
        peaks.append(peak)
    return statistics.median(times), max(peaks)


def private_env(work):
    """The environment with a home and runtime folder of their own under
    work, the XDG folders following the home."""
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    os.makedirs(home, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="", XDG_RUNTIME_DIR=runtime)
