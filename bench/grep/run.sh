#!/bin/sh
# Copies /usr/include and /usr/share/doc to a scratch tree and runs bench_grep
# on it (needs grep and ripgrep: `apt-get install ripgrep`).
set -eu
build=${1:-build}
tree=$(mktemp -d /tmp/kelo-grep-bench-XXXXXX)
trap 'rm -rf "$tree"' EXIT
cp -a /usr/include "$tree/include"
cp -a /usr/share/doc "$tree/doc"
cmake --build "$build" --target bench_grep
"$build/bench_grep" "$tree"
