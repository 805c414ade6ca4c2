#!/bin/sh
# Builds and runs bench_grep_boundary, which makes its own texts in /tmp
# (about 220 MB while it runs); the rg column needs `apt-get install ripgrep`.
set -eu
build=${1:-build}
cmake --build "$build" --target bench_grep_boundary
"$build/bench_grep_boundary"
