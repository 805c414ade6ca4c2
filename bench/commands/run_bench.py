#!/usr/bin/env python3
"""End to end: `read_file_text` and `pdf_extract_text` through the dispatcher
on the headless host (one process, no process start counted, median of
REPEAT calls) against each peer's whole process (median of REPEAT runs), in
one run.

  python3 bench/commands/run_bench.py BUILD_DIR [REPEAT]

Needs catdoc, docx2txt, xlsx2csv, pdftotext and LibreOffice (for the .doc
input, made by bench/legacy/make_bench_files.py). Build the program first:
cmake --build BUILD_DIR --target command_e2e kelo-pdf-worker"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)


def peer_ms(cmd, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def ours_ms(build, repeat, name, args):
    out = subprocess.run([os.path.join(build, "command_e2e"), str(repeat), name, json.dumps(args)],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, KELO_PDF_WORKER=os.path.join(build, "kelo-pdf-worker")))
    return float(re.search(r"median ([0-9.]+) ms", out.stdout).group(1))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    work = tempfile.mkdtemp(prefix="kelo-e2e-")
    legacy = os.path.join(BENCH, "legacy", "data", "big.doc")
    if not os.path.exists(legacy):
        subprocess.run([sys.executable, os.path.join(BENCH, "legacy", "make_bench_files.py")], check=True)
    subprocess.run([sys.executable, os.path.join(BENCH, "ooxml", "make_inputs.py"), work], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, os.path.join(BENCH, "pdf", "make_inputs.py"), work], check=True,
                   stdout=subprocess.DEVNULL)
    pdf = next(os.path.join(work, f) for f in sorted(os.listdir(work)) if f.endswith(".pdf") and "500" in f)
    docx = os.path.join(work, "bench.docx")
    xlsx = os.path.join(work, "bench.xlsx")
    cases = [
        ("5 MB .doc", "read_file_text", {"path": legacy, "limit": 100000000}, ["catdoc", legacy], 1.5, "within"),
        ("10 MB .docx", "read_file_text", {"path": docx, "limit": 100000000}, ["docx2txt", docx], 5, "faster"),
        ("100,000-row .xlsx", "read_file_text", {"path": xlsx, "limit": 100000000}, ["xlsx2csv", xlsx], 10,
         "faster"),
        ("500-page PDF", "pdf_extract_text", {"path": pdf, "start": 1, "end": 500}, ["pdftotext", pdf, "-"], 1.2,
         "within"),
    ]
    print(f"| input | command | ours (ms) | peer | peer (ms) | ratio | target |")
    print(f"|---|---|---|---|---|---|---|")
    for label, name, args, peer, target, kind in cases:
        ours = ours_ms(build, repeat, name, args)
        theirs = peer_ms(peer, repeat)
        if kind == "within":
            ratio = ours / theirs
            goal = f"within {target}x: {'met' if ratio <= target else 'NOT met'}"
            shown = f"{ratio:.2f}x"
        else:
            ratio = theirs / ours
            goal = f"at least {target}x faster: {'met' if ratio >= target else 'NOT met'}"
            shown = f"{ratio:.1f}x faster"
        print(f"| {label} | `{name}` | {ours:.1f} | `{peer[0]}` | {theirs:.1f} | {shown} | {goal} |")


if __name__ == "__main__":
    main()
