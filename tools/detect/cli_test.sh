#!/usr/bin/env bash
# The command-line tools end to end: train the bundled picture, render frames,
# detect; every picture frame gives one detection, the empty frame none, an
# unreadable image an error line, and --draw writes one PNG per frame; OSID
# and HOG models trained with --kind are detected the same way; then
# lumora-train's folder form.
set -euo pipefail
tools="$1"
picture="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$tools/lumora-train" "$picture" -o "$work/picture.model" > /dev/null
"$tools/lumora-render" frames "$picture" "$work" > /dev/null
echo "not an image" > "$work/broken.png"
status=0
"$tools/lumora-detect" --draw "$work" "$work/picture.model" -- "$work"/frame*.png "$work/broken.png" > "$work/out.jsonl" ||
  status=$?
[ "$status" -eq 1 ] || { echo "an unreadable image must give exit 1, got $status"; exit 1; }

lines=$(wc -l < "$work/out.jsonl")
[ "$lines" -eq 5 ] || { echo "expected 5 lines, got $lines"; exit 1; }
for frame in frame1-front frame2-tilted frame3-rotated-small; do
  grep "$frame" "$work/out.jsonl" | grep -q '"corners":\[\[' || { echo "no detection in $frame"; exit 1; }
  grep "$frame" "$work/out.jsonl" | grep -q '"translation"' || { echo "no pose in $frame"; exit 1; }
  # The keys stand in their documented order.
  grep "$frame" "$work/out.jsonl" |
    grep -Eq '^\{"image":"[^"]*","detections":\[\{"model":"[^"]*","score":[^,]*,"corners":\[\[.*\]\],"pose":\{"rotation":\[\[.*\]\],"translation":\[[^]]*\]\},"focal":[0-9.]+,"focal_estimated":(true|false)\}\],"ms":[0-9.]+\}$' ||
    { echo "keys out of order in $frame"; exit 1; }
done
grep 'frame4-no-picture' "$work/out.jsonl" | grep -q '"detections":\[\]' || { echo "false detection"; exit 1; }
# A given focal length is used as it is. Without one the tilted frame
# (rendered at 600 px, the default) keeps a focal length near 600, and
# --focal estimate says the same.
"$tools/lumora-detect" --focal 900 "$work/picture.model" -- "$work/frame2-tilted.png" > "$work/given.jsonl"
grep -Eq '"focal":900(\.0)?,"focal_estimated":false' "$work/given.jsonl" || { echo "--focal 900 not used as given"; exit 1; }
"$tools/lumora-detect" "$work/picture.model" -- "$work/frame2-tilted.png" > "$work/estimated.jsonl"
focal=$(grep -Eo '"focal":[0-9.]*,"focal_estimated":(true|false)' "$work/estimated.jsonl" | grep -Eo '[0-9]+(\.[0-9]+)?' | head -1)
[ -n "$focal" ] && awk -v f="$focal" 'BEGIN { exit !(f > 540 && f < 660) }' ||
  { echo "focal length of frame2-tilted not near 600 px: '$focal'"; exit 1; }
"$tools/lumora-detect" --focal estimate "$work/picture.model" -- "$work/frame2-tilted.png" > "$work/synonym.jsonl"
cmp -s <(sed 's/"ms":[0-9.]*//' "$work/estimated.jsonl") <(sed 's/"ms":[0-9.]*//' "$work/synonym.jsonl") ||
  { echo "--focal estimate differs from the default"; exit 1; }
grep 'broken.png' "$work/out.jsonl" | grep -q '^{"image":"[^"]*","detections":\[\],"error":' ||
  { echo "no error for a broken image"; exit 1; }
drawn=$(ls "$work"/*.detected.png | wc -l)
[ "$drawn" -eq 4 ] || { echo "expected 4 drawn frames, got $drawn"; exit 1; }
# Histogram models: OSID and HOG, trained with --kind and read by lumora-detect.
for kind in osid hog; do
  "$tools/lumora-train" --kind "$kind" "$picture" -o "$work/picture.$kind" > /dev/null
  "$tools/lumora-detect" "$work/picture.$kind" -- "$work"/frame*.png > "$work/$kind.jsonl"
  for frame in frame1-front frame2-tilted frame3-rotated-small; do
    grep "$frame" "$work/$kind.jsonl" | grep -q "\"model\":\"$work/picture.$kind\"" || { echo "$kind: no detection in $frame"; exit 1; }
  done
  grep 'frame4-no-picture' "$work/$kind.jsonl" | grep -q '"detections":\[\]' || { echo "$kind: false detection"; exit 1; }
done
if "$tools/lumora-train" --kind sift "$picture" -o "$work/x" 2> /dev/null; then
  echo "an unknown kind must fail"; exit 1
fi
# An image that cannot be read whole (a device without end) gets its error
# line and the run answers the images after it.
"$tools/lumora-detect" "$work/picture.model" -- /dev/zero "$work/frame1-front.png" > "$work/zero.jsonl" || true
head -1 "$work/zero.jsonl" | grep -q '"error":"cannot read /dev/zero: larger than' || { echo "no error for /dev/zero"; exit 1; }
tail -1 "$work/zero.jsonl" | grep -q '"corners":\[\[' || { echo "no detection after /dev/zero"; exit 1; }
# A write that fails part-way (a full disk; here a file-size limit) leaves the
# model that was there and no partial file.
cp "$work/picture.model" "$work/keep.model"
if (trap '' XFSZ; ulimit -f 8; "$tools/lumora-train" "$picture" -o "$work/keep.model") > /dev/null 2>&1; then
  echo "a failed write must fail"; exit 1
fi
cmp -s "$work/picture.model" "$work/keep.model" || { echo "the model in place was changed"; exit 1; }
if ls "$work" | grep -q partial; then echo "a partial model was left"; exit 1; fi
if "$tools/lumora-detect" "$work/missing.model" -- "$work/frame1-front.png" 2> /dev/null; then
  echo "a missing model must fail"; exit 1
fi

# Tracking: a rendered sequence in which the picture comes into view and leaves.
mkdir "$work/seq"
"$tools/lumora-train" --units-per-pixel 0.000625 "$picture" -o "$work/tracking.model" > /dev/null
"$tools/lumora-render" sequence "$picture" "$work/seq" 0.000625 > /dev/null
"$tools/lumora-track" "$work/tracking.model" -- "$work"/seq/seq-*.png > "$work/track.jsonl"
lines=$(wc -l < "$work/track.jsonl")
[ "$lines" -eq 75 ] || { echo "expected 75 tracking lines, got $lines"; exit 1; }
head -1 "$work/track.jsonl" | grep -Eq '^\{"image":"[^"]*","ms":[0-9.]+,"tracked":\[\]\}$' || { echo "first frame tracked"; exit 1; }
tracked=$(grep -c '"tracked":\[{"model":"[^"]*","corners":\[\[.*\]\],"pose":{"rotation"' "$work/track.jsonl" || true)
[ "$tracked" -ge 25 ] || { echo "expected at least 25 tracked frames, got $tracked"; exit 1; }
tail -1 "$work/track.jsonl" | grep -q '"tracked":\[\]' || { echo "still tracked after the picture left"; exit 1; }

# Several pictures train into a folder, one NAME.model each, fitted against
# the photographs of --negatives; the models detect like the single one.
mkdir "$work/pictures" "$work/models" "$work/negatives"
cp "$picture" "$work/pictures/first.png"
cp "$picture" "$work/pictures/second.png"
cp "$work/frame4-no-picture.png" "$work/negatives/"
"$tools/lumora-train" --negatives "$work/negatives" "$work/pictures/first.png" "$work/pictures/second.png" \
  -o "$work/models" > "$work/train.txt" 2> "$work/progress.txt"
[ -s "$work/models/first.model" ] && [ -s "$work/models/second.model" ] || { echo "models not written"; exit 1; }
grep -q "2 of 2 pictures trained" "$work/progress.txt" || { echo "no summary line"; exit 1; }
cmp -s "$work/models/first.model" "$work/models/second.model" || { echo "one picture trained two ways"; exit 1; }
"$tools/lumora-detect" "$work/models/first.model" -- "$work/frame1-front.png" | grep -q '"corners":\[\[' ||
  { echo "a model of the folder form detects nothing"; exit 1; }
# Two pictures of one name and an empty negatives folder fail.
if "$tools/lumora-train" "$work/pictures/first.png" "$work/pictures/first.png" -o "$work/models" 2> /dev/null; then
  echo "two pictures of one name must fail"; exit 1
fi
mkdir "$work/empty"
if "$tools/lumora-train" --negatives "$work/empty" "$picture" -o "$work/x.model" 2> /dev/null; then
  echo "an empty negatives folder must fail"; exit 1
fi
echo "1 passed, 0 failed"
