#!/usr/bin/env bash
# The main job: trains a model of the bundled picture, renders 640 x 480 frames
# that show it in perspective (and one that does not), and detects it in each.
# For every frame one JSON line gives the detected model, its score, its pose
# and the picture's corners in the frame; a PNG per frame shows the outline.
#   bash scripts/demo.sh [OUTPUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$build/demo}"
picture="$root/tools/detect/data/demo-picture.png"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja > /dev/null
cmake --build "$build" --target lumora-train lumora-render lumora-detect

# The engine's matrix products are small; OpenBLAS's worker threads would only
# spin while these short-lived tools start.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"

mkdir -p "$out"
# Frames and drawings of an earlier run would be picked up as input frames.
rm -f "$out"/frame*.png
"$build/tools/lumora-train" "$picture" -o "$out/demo-picture.model"
"$build/tools/lumora-render" frames "$picture" "$out" > /dev/null
echo "Detections (one JSON line per frame):"
"$build/tools/lumora-detect" --draw "$out" "$out/demo-picture.model" -- "$out"/frame*.png
echo "Frames with the detected outline drawn: $out/*.detected.png"
