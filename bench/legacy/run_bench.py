#!/usr/bin/env python3
"""Side-by-side timing of the legacy readers against antiword, catdoc and
xls2csv, in one run. Each program is run as its own process REPEAT times on
the same file; the median wall time is reported.

  python3 bench/legacy/run_bench.py BUILD_DIR [REPEAT]

Inputs come from make_bench_files.py (bench/legacy/data/)."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def median_time(cmd, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    ours = os.path.join(build, "bench_legacy")
    doc = os.path.join(HERE, "data", "big.doc")
    xls = os.path.join(HERE, "data", "rows60k.xls")
    rows = []
    for path, peers in ((doc, [["antiword", doc], ["catdoc", doc]]), (xls, [["xls2csv", xls]])):
        size = os.path.getsize(path)
        mine = median_time([ours, path], repeat)
        for peer in peers:
            theirs = median_time(peer, repeat)
            rows.append((os.path.basename(path), size, peer[0], mine, theirs))
    print(f"{'file':<14}{'bytes':>10}  {'peer':<9}{'kelo ms':>9}{'peer ms':>9}{'ratio':>7}")
    for name, size, peer, mine, theirs in rows:
        print(f"{name:<14}{size:>10}  {peer:<9}{mine:>9.1f}{theirs:>9.1f}{mine / theirs:>7.2f}")


if __name__ == "__main__":
    main()
