#!/usr/bin/env python3
"""Arguments holding an object of many members through `kelo-invoke NAME
@FILE` (one process: the file read, its JSON read, the command run) against
Python's json reader on the same file (`python3 -c 'import json; ...'`, one
process), in one run: `greet` with an extra object of 100,000 and of
1,000,000 members, and `write_file` with 200,000 extra top-level members.

  python3 bench/commands/object_keys_bench.py BUILD_DIR [REPEAT] [TIMEOUT_S]

Each program's base is its run on a tiny input (kelo-invoke `greet`, Python
reading "{}"); the time above it is what the members cost. The time per
member should stay the same from 100,000 to 1,000,000 members (the reading
grows linearly), and `greet` of 100,000 members answer within 2 s. A run
past TIMEOUT_S (120) is stopped and shown as such.
Build first: cmake --build BUILD_DIR --target kelo-invoke"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from process_timing import private_env
import time

READ_JSON = "import json, sys\nwith open(sys.argv[1], 'rb') as f: json.load(f)"


def run(cmd, env, timeout):
    """Wall time in ms of one process, None when it ran past the timeout."""
    t0 = time.perf_counter()
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    ms = (time.perf_counter() - t0) * 1000
    if done.returncode != 0:
        sys.exit(f"{cmd[:2]} failed: {done.stderr.decode(errors='replace')[:300]}")
    return ms


def median_ms(cmd, env, repeat, timeout):
    times = []
    for _ in range(repeat):
        ms = run(cmd, env, timeout)
        if ms is None:
            return None
        times.append(ms)
    return statistics.median(times)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0
    tool = os.path.join(build, "kelo-invoke")
    work = tempfile.mkdtemp(prefix="kelo-keys-bench-")
    try:
        # A private home: the program's stores start empty and nobody's own
        # are touched.
        env = private_env(work)

        empty = os.path.join(work, "empty.json")
        with open(empty, "w") as f:
            f.write("{}")
        cases = []
        for n in (100_000, 1_000_000):
            path = os.path.join(work, f"greet-{n}.json")
            with open(path, "w") as f:
                json.dump({"name": "x", "extra": {f"key{i}": i for i in range(n)}}, f)
            cases.append((f"greet, extra object of {n:,} members", n, ["greet", "@" + path], path))
        n = 200_000
        path = os.path.join(work, f"write-{n}.json")
        args = {"path": os.path.join(work, "written.txt"), "content": "x"}
        args.update({f"k{i}": i for i in range(n)})
        with open(path, "w") as f:
            json.dump(args, f)
        cases.append((f"write_file, {n:,} extra top-level members", n, ["write_file", "@" + path], path))

        ours_base = median_ms([tool, "greet", '{"name":"x"}'], env, repeat, timeout)
        python_base = median_ms([sys.executable, "-c", READ_JSON, empty], env, repeat, timeout)
        print(f"median of {repeat} runs; bases: kelo-invoke greet {ours_base:.1f} ms, "
              f"python3 reading {{}} {python_base:.1f} ms")
        print("| input | JSON MiB | kelo-invoke (ms) | above base, per member (ns) "
              "| python3 json.load (ms) | above base, per member (ns) |")
        print("|---|---|---|---|---|---|")
        per_member = {}
        for what, members, call, path in cases:
            ours = median_ms([tool] + call, env, repeat, timeout)
            python = median_ms([sys.executable, "-c", READ_JSON, path], env, repeat, timeout)

            def cells(ms, base):
                if ms is None:
                    return f"> {timeout * 1000:.0f} (stopped)", "-"
                return f"{ms:.1f}", f"{(ms - base) * 1e6 / members:.0f}"

            o_ms, o_per = cells(ours, ours_base)
            p_ms, p_per = cells(python, python_base)
            if ours is not None:
                per_member[what] = (ours - ours_base) / members
            print(f"| {what} | {os.path.getsize(path) / 1048576:.1f} | {o_ms} | {o_per} | {p_ms} | {p_per} |")
        print()
        small, large = cases[0][0], cases[1][0]
        if small in per_member and large in per_member:
            print(f"time per member, 1,000,000 against 100,000 members: "
                  f"{per_member[large] / per_member[small]:.2f}x (linear: about 1)")
        greet_100k = median_ms([tool] + cases[0][2], env, 1, timeout)
        shown = "past the timeout" if greet_100k is None else f"{greet_100k / 1000:.2f} s"
        print(f"greet with 100,000 members: {shown}; target within 2 s: "
              f"{'met' if greet_100k is not None and greet_100k <= 2000 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
