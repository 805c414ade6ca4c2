#!/usr/bin/env python3
"""`read_file_base64` of a large file against `base64 -w0` of the same file,
with the peak memory of each, in one run: the whole `kelo-invoke` process
(the file read, encoded, the answer written as JSON to standard output),
and the command in one process through `command_e2e` (no process start
counted: the command, the answer and its JSON text).

  python3 bench/commands/read_base64_bench.py BUILD_DIR [REPEAT] [MIB]

The program's base is kelo-invoke answering a tiny command (`greet`); the
peak above it is what the command costs. Targets: in one process within 3x
`base64 -w0`, the peak at most 3x the file above the base. Needs GNU time
(/usr/bin/time, Debian package "time").
Build first: cmake --build BUILD_DIR --target kelo-invoke command_e2e"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from process_timing import measure, private_env






def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    tool = os.path.join(build, "kelo-invoke")
    work = tempfile.mkdtemp(prefix="kelo-base64-bench-")
    try:
        env = private_env(work)
        source = os.path.join(work, "data.bin")
        size = mib * 1048576
        with open(source, "wb") as f:
            f.write(os.urandom(size))
        args = json.dumps({"path": source})

        # The answer is the file's encoding as one JSON string.
        out = subprocess.run([tool, "read_file_base64", args], capture_output=True, env=env, check=True).stdout
        with open(source, "rb") as f:
            if out != b'"' + base64.b64encode(f.read()) + b'"\n':
                sys.exit("read_file_base64 answered something else than the file's encoding")
        del out

        base_ms, base_peak = measure([tool, "greet", '{"name":"x"}'], repeat, env)
        ours_ms, ours_peak = measure([tool, "read_file_base64", args], repeat, env)
        peer_ms, peer_peak = measure(["base64", "-w0", source], repeat, env)
        e2e = subprocess.run([os.path.join(build, "command_e2e"), str(repeat), "read_file_base64", args],
                             capture_output=True, text=True, env=env, check=True)
        one_ms = float(re.search(r"median ([0-9.]+) ms", e2e.stdout).group(1))

        m = 1048576
        above = (ours_peak - base_peak) / size
        print(f"file {size / m:.0f} MiB of random bytes, median of {repeat} runs")
        print("| run | time (ms) | peak (MiB) |")
        print("|---|---|---|")
        print(f"| kelo-invoke greet (base) | {base_ms:.1f} | {base_peak / m:.1f} |")
        print(f"| kelo-invoke read_file_base64 | {ours_ms:.1f} | {ours_peak / m:.1f} |")
        print(f"| read_file_base64 in one process (command_e2e) | {one_ms:.1f} | - |")
        print(f"| base64 -w0 | {peer_ms:.1f} | {peer_peak / m:.1f} |")
        print()
        print(f"in one process: {one_ms / peer_ms:.2f}x base64 -w0 (whole process {ours_ms / peer_ms:.2f}x, "
              f"above the base {(ours_ms - base_ms) / peer_ms:.2f}x); target within 3x: "
              f"{'met' if one_ms <= 3 * peer_ms else 'NOT met'}")
        print(f"peak above the base: {(ours_peak - base_peak) / m:.1f} MiB = {above:.2f}x the file; "
              f"target at most 3x: {'met' if above <= 3 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
