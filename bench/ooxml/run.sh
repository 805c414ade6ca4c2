#!/bin/sh
# Side-by-side timings: our extractor against docx2txt on a .docx with a 10 MB
# document part, and against xlsx2csv on a 100,000-row .xlsx.
# Usage: bench/ooxml/run.sh BUILD_DIR   (needs docx2txt and xlsx2csv)
set -eu
BUILD=${1:-build}
HERE=$(dirname "$0")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 "$HERE/make_inputs.py" "$WORK"
RUNS=${RUNS:-3}

best() {  # best wall time in seconds of RUNS runs of the command
    best=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        start=$(date +%s.%N)
        "$@" > /dev/null
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
        i=$((i + 1))
    done
    echo "$best"
}

part=$(unzip -l "$WORK/bench.docx" word/document.xml | awk 'NR==4 {print $1}')
echo "docx: document part $part bytes"
ours=$(best "$BUILD/ooxml_text" "$WORK/bench.docx")
peer=$(best docx2txt "$WORK/bench.docx")
echo "  ooxml_text ${ours}s  docx2txt ${peer}s  speed-up $(echo "scale=1; $peer / $ours" | bc)x"

echo "xlsx: 100000 rows"
ours=$(best "$BUILD/ooxml_text" "$WORK/bench.xlsx")
peer=$(best xlsx2csv -d tab "$WORK/bench.xlsx")
echo "  ooxml_text ${ours}s  xlsx2csv ${peer}s  speed-up $(echo "scale=1; $peer / $ours" | bc)x"
