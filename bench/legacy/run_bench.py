#!/usr/bin/env python3
"""Side-by-side timing of the legacy readers against antiword, catdoc and
xls2csv, in one run. Each program is run as its own process REPEAT times on
the same file, taking turns; the median wall and CPU times are reported.

  python3 bench/legacy/run_bench.py BUILD_DIR [REPEAT]

Inputs come from make_bench_files.py (bench/legacy/data/)."""
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_once(cmd):
    """Wall time and CPU time (user + system) of one run, in ms."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000


def median_times(cmds, repeat):
    """Median wall time and median CPU time in ms of each command. The
    commands take turns, round after round, so that a change in the machine's
    load falls on all of them alike; the CPU time is steadier on a busy
    machine."""
    samples = [([], []) for _ in cmds]
    for _ in range(repeat):
        for cmd, (walls, cpus) in zip(cmds, samples):
            wall, cpu = run_once(cmd)
            walls.append(wall)
            cpus.append(cpu)
    return [(statistics.median(w), statistics.median(c)) for w, c in samples]


def warm_time(ours, path):
    """Best in-process time of our reader over 5 extractions in one process
    (the desktop program is long-running, so later calls reuse its memory)."""
    out = subprocess.run([ours, path, "5"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return float(out.stderr.strip().split()[-2])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    ours = os.path.join(build, "bench_legacy")
    doc = os.path.join(HERE, "data", "big.doc")
    xls = os.path.join(HERE, "data", "rows60k.xls")
    rows = []
    for path, peers in ((doc, [["antiword", doc], ["catdoc", doc]]), (xls, [["xls2csv", xls]])):
        size = os.path.getsize(path)
        mine, *theirs = median_times([[ours, path]] + peers, repeat)
        for peer, their in zip(peers, theirs):
            rows.append((os.path.basename(path), size, peer[0], mine, their))
    for path in (doc, xls):
        print(f"kelo in-process, warm, {os.path.basename(path)}: {warm_time(ours, path):.1f} ms")
    print(f"{'file':<14}{'bytes':>10}  {'peer':<9}{'kelo wall':>10}{'peer wall':>10}{'ratio':>7}"
          f"{'kelo cpu':>10}{'peer cpu':>10}{'ratio':>7}")
    for name, size, peer, (mw, mc), (tw, tc) in rows:
        print(f"{name:<14}{size:>10}  {peer:<9}{mw:>10.1f}{tw:>10.1f}{mw / tw:>7.2f}{mc:>10.1f}{tc:>10.1f}{mc / tc:>7.2f}")


if __name__ == "__main__":
    main()
