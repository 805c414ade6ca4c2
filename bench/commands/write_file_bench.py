#!/usr/bin/env python3
"""`write_file` of a large text through `kelo-invoke write_file @FILE` (one
process: the argument file read, its JSON parsed, the command run and the
file written) against `cp` of the same text, with the peak memory of each,
in one run. Needs GNU time (/usr/bin/time, Debian package "time").

  python3 bench/commands/write_file_bench.py BUILD_DIR [REPEAT] [MB]

The program's base is kelo-invoke answering a tiny command (`greet`); the
time and the peak above it are what the write itself costs. Targets: the
write within 3x cp, its peak at most 2.5x the content above the base.
Build first: cmake --build BUILD_DIR --target kelo-invoke"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from process_timing import measure, private_env






def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mb = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    tool = os.path.join(build, "kelo-invoke")
    work = tempfile.mkdtemp(prefix="kelo-write-bench-")
    try:
        env = private_env(work)
        # Text with line breaks, quotes and some non-ASCII letters, as source
        # files and documents have: the JSON text holds escapes throughout.
        line = 'let value = "a quoted word"; // Grüße, naïve café — line\tend\n'
        content = (line * (mb * 1048576 // len(line.encode()) + 1)).encode()[: mb * 1048576]
        content = content[: content.rfind(b"\n") + 1]
        source = os.path.join(work, "content.txt")
        with open(source, "wb") as f:
            f.write(content)
        target = os.path.join(work, "out.txt")
        args = os.path.join(work, "args.json")
        with open(args, "w", encoding="utf-8") as f:
            json.dump({"path": target, "content": content.decode()}, f, ensure_ascii=False)
        size = len(content)
        digest = hashlib.sha256(content).hexdigest()
        del content

        def fresh():
            if os.path.exists(target):
                os.remove(target)

        base_ms, base_peak = measure([tool, "greet", '{"name":"x"}'], repeat, env)
        ours_ms, ours_peak = measure([tool, "write_file", "@" + args], repeat, env, fresh)
        with open(target, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                sys.exit("write_file wrote something else than the content")
        cp_ms, cp_peak = measure(["cp", source, target], repeat, env, fresh)

        mib = 1048576
        own_ms = ours_ms - base_ms
        above = (ours_peak - base_peak) / size
        print(f"content {size / mib:.1f} MiB, JSON argument {os.path.getsize(args) / mib:.1f} MiB, "
              f"median of {repeat} runs")
        print("| run | time (ms) | peak (MiB) |")
        print("|---|---|---|")
        print(f"| kelo-invoke greet (base) | {base_ms:.1f} | {base_peak / mib:.1f} |")
        print(f"| kelo-invoke write_file @FILE | {ours_ms:.1f} | {ours_peak / mib:.1f} |")
        print(f"| cp | {cp_ms:.1f} | {cp_peak / mib:.1f} |")
        print()
        print(f"write above the base: {own_ms:.1f} ms = {own_ms / cp_ms:.2f}x cp "
              f"(whole process {ours_ms / cp_ms:.2f}x); target within 3x: "
              f"{'met' if own_ms <= 3 * cp_ms else 'NOT met'}")
        print(f"peak above the base: {(ours_peak - base_peak) / mib:.1f} MiB = {above:.2f}x the content; "
              f"target at most 2.5x: {'met' if above <= 2.5 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
