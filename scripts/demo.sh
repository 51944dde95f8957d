#!/usr/bin/env bash
# The main job: trains a model of the bundled picture, renders 640 x 480 frames
# that show it in perspective (and one that does not), and detects it in each.
# For every frame one JSON line gives the detected model, its score, its pose
# and the picture's corners in the frame; a PNG per frame shows the outline.
# Then it renders a short sequence in which the picture comes into view, moves,
# tilts and leaves, and tracks it: one JSON line per frame with the tracked
# outline and pose, and a PNG per frame with the outline drawn. Last, the
# sample scene (written by the project's scene writer at build time) is drawn
# at three times and standing on the picture where it was detected.
#   bash scripts/demo.sh [OUTPUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$build/demo}"
picture="$root/tools/detect/data/demo-picture.png"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja > /dev/null
cmake --build "$build" --target lumora-train lumora-render lumora-detect lumora-track lumora-videooverlay lumora-scene \
  sample_scene media_fixtures

# The engine's matrix products are small; OpenBLAS's worker threads would only
# spin while these short-lived tools start.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"

mkdir -p "$out"
# Frames and drawings of an earlier run would be picked up as input frames.
rm -rf "$out"/frame*.png "$out/sequence" "$out"/scene-*.png
"$build/tools/lumora-train" "$picture" -o "$out/demo-picture.model"
"$build/tools/lumora-render" frames "$picture" "$out" > /dev/null
echo "Detections (one JSON line per frame):"
"$build/tools/lumora-detect" --draw "$out" "$out/demo-picture.model" -- "$out"/frame*.png | tee "$out/detections.jsonl"
echo "Frames with the detected outline drawn: $out/*.detected.png"

# A transparent video (the project's own test media) drawn over the picture where it was detected in the first
# frame that shows it, 15 frames a second, into PNG frames.
overlay="$(python3 - "$out/detections.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    for detection in record.get("detections", []):
        print(record["image"], *[c for corner in detection["corners"] for c in corner])
        sys.exit(0)
PY
)"
if [ -n "$overlay" ]; then
  rm -rf "$out/overlay"
  # shellcheck disable=SC2086
  "$build/tools/lumora-videooverlay" $overlay "$build/mediafixtures/rgb.mp4" "$build/mediafixtures/alpha.mp4" \
    "$out/overlay" 2
  echo "Transparent video over the detected picture: $out/overlay/overlay-*.png"
else
  echo "No frame showed the picture; no video overlay drawn."
fi

# Tracking works on a model of a print 0.2 units wide (320 pixels).
mkdir -p "$out/sequence"
"$build/tools/lumora-train" --units-per-pixel 0.000625 "$picture" -o "$out/demo-picture-tracking.model"
"$build/tools/lumora-render" sequence "$picture" "$out/sequence" 0.000625 > /dev/null
echo "Tracking (one JSON line per frame of the sequence):"
"$build/tools/lumora-track" --draw "$out/sequence" "$out/demo-picture-tracking.model" -- "$out"/sequence/seq-*.png
echo "Frames with the tracked outline drawn: $out/sequence/*.tracked.png"

# The sample scene: a textured, lit box that turns, with a waving (skinned) flag.
export MESA_SHADER_CACHE_DISABLE="${MESA_SHADER_CACHE_DISABLE:-true}"
for t in 0.0 0.4 1.3; do
  "$build/tools/lumora-scene" "$build/tools/sample.lgf" --time "$t" --size 480 -o "$out/scene-t$t.png"
done
echo "The sample scene at 0.0, 0.4 and 1.3 s: $out/scene-t*.png"
# ... and standing on the picture where it was detected in the tilted frame
# (the model's width is the picture's 320 pixels, trained at one unit a pixel).
pose="$(python3 - "$out/detections.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    if "tilted" in record["image"] and record.get("detections"):
        pose = record["detections"][0]["pose"]
        print(record["image"], ",".join(str(v) for row in pose["rotation"] for v in row) + "," +
              ",".join(str(v) for v in pose["translation"]))
        sys.exit(0)
PY
)"
if [ -n "$pose" ]; then
  read -r frame numbers <<< "$pose"
  "$build/tools/lumora-scene" "$build/tools/sample.lgf" --time 0.4 --over "$frame" --pose "$numbers" --width 320 \
    -o "$out/scene-over-picture.png"
  echo "The sample scene standing on the detected picture: $out/scene-over-picture.png"
else
  echo "The tilted frame showed no picture; the scene is not drawn over it."
fi
