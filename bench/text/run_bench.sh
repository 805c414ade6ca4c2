#!/usr/bin/env bash
# Side-by-side run: the RTF reader against unrtf --text, the windows-1251 and
# Shift_JIS decoders against iconv, on the same inputs. Best of three wall-clock
# times per tool, each writing its output to /dev/null.
# usage: bench/text/run_bench.sh [build-dir]   (needs python3, unrtf, iconv)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bench="$build/bench_text_extract"
[ -x "$bench" ] || { echo "build the target bench_text_extract first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/make_inputs.py" "$work"

best() {  # best wall time of three runs of the command
  local best=""
  for _ in 1 2 3; do
    local s e t
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  printf "%.3f" "$best"
}

printf "%-34s %10s %10s\n" "input" "kelo (s)" "peer (s)"
r_k=$(best "$bench" rtf "$work/doc.rtf")
r_p=$(best unrtf --text "$work/doc.rtf")
printf "%-34s %10s %10s  (unrtf --text)\n" "RTF $(du -m "$work/doc.rtf" | cut -f1) MB" "$r_k" "$r_p"
w_k=$(best "$bench" decode windows-1251 "$work/cp1251.txt")
w_p=$(best iconv -f WINDOWS-1251 -t UTF-8 "$work/cp1251.txt")
printf "%-34s %10s %10s  (iconv)\n" "windows-1251 $(du -m "$work/cp1251.txt" | cut -f1) MB" "$w_k" "$w_p"
s_k=$(best "$bench" decode Shift_JIS "$work/sjis.txt")
s_p=$(best iconv -f SHIFT_JIS -t UTF-8 "$work/sjis.txt")
printf "%-34s %10s %10s  (iconv)\n" "Shift_JIS $(du -m "$work/sjis.txt" | cut -f1) MB" "$s_k" "$s_p"
