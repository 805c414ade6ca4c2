#!/usr/bin/env python3
"""Per-call times of two builds' readers on the same files, side by side.

  python3 bench/legacy/compare_builds.py BUILD_A BUILD_B FILE... [--rounds N] [--repeat R]

Each round runs BUILD_A's bench_legacy and then BUILD_B's on each file, in
turns (A B, then B A in the next round, so that neither always goes first);
a run's figure is its fastest of R extractions in one process (the program is
long-running, so later calls reuse its memory). Prints each file's median
per-call time of either build and the median of the rounds' ratios B/A, and
checks that both builds give the same text."""
import os
import statistics
import subprocess
import sys


def per_call(bench, path, repeat):
    out = subprocess.run([bench, path, str(repeat)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         check=True)
    return float(out.stderr.strip().split()[-2])


def text(bench, path):
    return subprocess.run([bench, "--text", path], stdout=subprocess.PIPE, check=False).stdout


def main():
    args = sys.argv[1:]
    rounds, repeat = 11, 5
    for flag in ("--rounds", "--repeat"):
        if flag in args:
            k = args.index(flag)
            value = int(args[k + 1])
            del args[k:k + 2]
            if flag == "--rounds":
                rounds = value
            else:
                repeat = value
    if len(args) < 3:
        sys.exit(__doc__)
    a, b = (os.path.join(build, "bench_legacy") for build in args[:2])
    print(f"{'file':<22}{'bytes':>10}{'A ms':>10}{'B ms':>10}{'B/A':>7}  same text")
    for path in args[2:]:
        times = {a: [], b: []}
        ratios = []
        for r in range(rounds):
            order = (a, b) if r % 2 == 0 else (b, a)
            got = {bench: per_call(bench, path, repeat) for bench in order}
            for bench, ms in got.items():
                times[bench].append(ms)
            ratios.append(got[b] / got[a])
        same = "yes" if text(a, path) == text(b, path) else "NO"
        print(f"{os.path.basename(path):<22}{os.path.getsize(path):>10}{statistics.median(times[a]):>10.2f}"
              f"{statistics.median(times[b]):>10.2f}{statistics.median(ratios):>7.3f}  {same}")


if __name__ == "__main__":
    main()
