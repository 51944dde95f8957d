#!/usr/bin/env bash
# lumora-scene end to end: a test scene written, drawn at two times, the
# sample scene at three, and the errors of a missing and a broken file.
set -euo pipefail
tools="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$tools/lumora-scene" --fixture animated -o "$work/animated.lgf"
"$tools/lumora-scene" "$work/animated.lgf" -o "$work/t0.png" --size 64
"$tools/lumora-scene" "$work/animated.lgf" -o "$work/t1.png" --size 64 --time 0.5
test -s "$work/t0.png" && test -s "$work/t1.png"
# The model turns between the two times, so the pictures differ.
if cmp -s "$work/t0.png" "$work/t1.png"; then echo "t0.png and t1.png are the same picture"; exit 1; fi

# The sample scene written at build time moves: three times, three pictures.
for t in 0 0.4 1.3; do
  "$tools/lumora-scene" "$tools/sample.lgf" -o "$work/sample-$t.png" --size 96 --time "$t"
done
if cmp -s "$work/sample-0.png" "$work/sample-0.4.png"; then echo "sample-0.png and sample-0.4.png are the same picture"; exit 1; fi
if cmp -s "$work/sample-0.4.png" "$work/sample-1.3.png"; then echo "sample-0.4.png and sample-1.3.png are the same picture"; exit 1; fi

if "$tools/lumora-scene" "$work/missing.lgf" -o "$work/x.png" 2> "$work/err"; then exit 1; fi
grep -q "cannot read $work/missing.lgf: no such file" "$work/err"
head -c 10 "$work/animated.lgf" > "$work/cut.lgf"
if "$tools/lumora-scene" "$work/cut.lgf" -o "$work/x.png" 2> "$work/err"; then exit 1; fi
grep -q "Compressed data of incorrect length" "$work/err"
test ! -e "$work/x.png"
