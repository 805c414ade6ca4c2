#!/usr/bin/env bash
# Lookup plus decode of a 1 MB and a 10 MB embedded asset, beside `brotli -d`
# decoding the same compressed bytes, in one run.
#   bench/assets_vs_brotli.sh [build-dir]
set -euo pipefail
build=${1:-build}
runs=${RUNS:-20}
command -v brotli >/dev/null || { echo "needs the brotli command (Debian package brotli)" >&2; exit 1; }
cmake --build "$build" -j3 --target bench_assets >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "== lookup_asset (in process)"
"$build/bench_assets" --dump-dir="$dir" --benchmark_min_time=1
echo "== brotli -d on the same bytes ($runs runs each, process start included)"
for name in asset-1mb asset-10mb; do
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do brotli -d -c "$dir/$name.br" >/dev/null; done
  end=$(date +%s%N)
  size=$(brotli -d -c "$dir/$name.br" | wc -c)
  ms=$(( (end - start) / runs / 1000 ))
  awk -v n="$name" -v us="$ms" -v b="$size" \
    'BEGIN { printf "%-12s %8.2f ms per decode  %8.1f MiB/s\n", n, us / 1000, b / (us / 1e6) / 1048576 }'
done
