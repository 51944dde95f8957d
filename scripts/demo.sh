#!/usr/bin/env bash
# The main job: trains a model of the bundled picture, renders 640 x 480 frames
# that show it in perspective (and one that does not), and detects it in each.
# For every frame one JSON line gives the detected model, its score, its pose
# and the picture's corners in the frame; a PNG per frame shows the outline.
# Then it renders a short sequence in which the picture comes into view, moves,
# tilts and leaves, and tracks it: one JSON line per frame with the tracked
# outline and pose, and a PNG per frame with the outline drawn. Then the core
# tracker runs a 4 s sequence: the picture recognised, its nimbo's video
# downloaded and drawn in place over the camera frame, into PNG frames. Then the
# kit as one system: the local content service with the demo seed, the data
# manager syncing near a seeded nimbo into the bridge Tracker, and a rendered
# camera sequence of its trigger drawn with its image overlay. Last, the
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
  lumora-overlay lumora-coretrack lumora-contentd lumora-endtoend sample_scene media_fixtures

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

# An image overlay made by the augmentation factory from its data folder (a 300 x 200 picture with a
# translucent border, stored under its overlay id) and drawn over the picture's detected pose, fading in, into PNG
# frames.
images="$out/image-overlay-data"
rm -rf "$images" "$out/image-overlay"
mkdir -p "$images"
python3 - "$images/demo-image" <<'PY'
import math, struct, sys, zlib
w, h = 300, 200
rows = bytearray()
for y in range(h):
    rows.append(0)
    for x in range(w):
        border = min(x, y, w - 1 - x, h - 1 - y)
        r, g, b = 40 + x * 200 // w, 90 + 120 * y // h, 220 - x * 150 // w
        if 85 <= x <= 215 and 60 <= y <= 140 and (abs(x - 150) + abs(y - 100)) < 60:
            r, g, b = 255, 230, 60  # a yellow diamond in the middle
        rows += bytes((r, g, b, 255 if border >= 12 else 120))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))
PY
# The tilted frame shows the pose best; any frame with a pose will do.
grep '"pose"' "$out/detections.jsonl" | grep -m1 tilted > "$out/overlay-detection.jsonl" || true
[ -s "$out/overlay-detection.jsonl" ] || cp "$out/detections.jsonl" "$out/overlay-detection.jsonl"
if "$build/tools/lumora-overlay" "$out/overlay-detection.jsonl" 1 "$images" demo-image "$out/image-overlay" 2; then
  echo "Image overlay over the detected picture: $out/image-overlay/overlay-*.png"
else
  echo "No frame showed the picture with a pose; no image overlay drawn."
fi

# A scripted overlay over the same pose: its script starts the picture above as a named asset ("card"), turns it in
# the picture's plane and lets it breathe with the frame clock, and turns the spinner off once the card is loaded.
scripted="$out/scripted-overlay-data"
rm -rf "$scripted" "$out/scripted-overlay"
mkdir -p "$scripted"
cat > "$scripted/demo-script" <<'JS'
var card = null;
var corners = null;
on("start", function () {
    card = new Asset("card");
    card.on("load", function () { showSpinner = false; log("card loaded"); });
    card.start();
});
on("tick", function () {
    if (corners === null)
        corners = card.anchors;
    var t = hrtime();
    var angle = 0.5 * Math.sin(t * Math.PI);
    var scale = 0.8 + 0.2 * Math.cos(t * 2 * Math.PI);
    var cx = (corners[1].x + corners[2].x) / 2, cy = (corners[1].y + corners[2].y) / 2;
    var c = Math.cos(angle), s = Math.sin(angle);
    card.anchors = corners.map(function (p) {
        var dx = (p.x - cx) * scale, dy = (p.y - cy) * scale;
        return {x: cx + c * dx - s * dy, y: cy + s * dx + c * dy, z: p.z};
    });
});
JS
if "$build/tools/lumora-overlay" "$out/overlay-detection.jsonl" 13 "$scripted" demo-script "$out/scripted-overlay" 2 \
    --asset card 1 "$images" demo-image; then
  echo "Scripted overlay over the detected picture: $out/scripted-overlay/overlay-*.png"
else
  echo "No frame showed the picture with a pose; no scripted overlay drawn."
fi

# Tracking works on a model of a print 0.2 units wide (320 pixels).
mkdir -p "$out/sequence"
"$build/tools/lumora-train" --units-per-pixel 0.000625 "$picture" -o "$out/demo-picture-tracking.model"
"$build/tools/lumora-render" sequence "$picture" "$out/sequence" 0.000625 > /dev/null
echo "Tracking (one JSON line per frame of the sequence):"
"$build/tools/lumora-track" --draw "$out/sequence" "$out/demo-picture-tracking.model" -- "$out"/sequence/seq-*.png
echo "Frames with the tracked outline drawn: $out/sequence/*.tracked.png"

# The product's main job through the core tracker: a 4 s camera sequence of the picture (640 x 480 NV12 frames fed
# on a capture thread) through the visual tracker; the stored nimbo's video arrives through the download manager
# from a stand-in content service and is drawn in place over the camera background, frame by frame.
rm -rf "$out/coretrack"
echo "The core tracker (camera frame with the video overlay in place):"
"$build/tools/lumora-coretrack" "$picture" "$out/demo-picture-tracking.model" "$build/mediafixtures/rgb.mp4" \
  "$out/coretrack"

# The kit as one system: lumora-contentd serves the demo seed (its 100 triggers trained once into a cache); the data
# manager registers a guest, goes to the place of a seeded nimbo whose overlay is an image and syncs around it into
# the bridge Tracker (models verified with the service's key); a rendered camera sequence of the nimbo's trigger goes
# through the Tracker and is drawn with the overlay in place, into PNG frames.
rm -rf "$out/endtoend" "$out/endtoend-service"
mkdir -p "$out/endtoend-service"
"$build/tools/lumora-contentd" --seed demo --cache "$build/contentservice-demo-cache" --out "$out/endtoend-service" \
  --print-port > "$out/endtoend-service/port" &
contentd=$!
trap 'kill "$contentd" 2> /dev/null || true' EXIT
for _ in $(seq 1 600); do
  [ -s "$out/endtoend-service/port" ] && break
  kill -0 "$contentd" 2> /dev/null || { echo "lumora-contentd stopped" >&2; exit 1; }
  sleep 1
done
echo "The kit end to end (service, sync, Tracker, frames drawn with the overlay):"
LUMORA_REQUIRE_GL=1 "$build/tools/lumora-endtoend" --service "$(head -1 "$out/endtoend-service/port")" \
  "$out/endtoend-service" "$out/endtoend" --seconds 3
kill "$contentd" 2> /dev/null || true
wait "$contentd" 2> /dev/null || true
trap - EXIT
echo "Frames with the synced nimbo's overlay drawn: $out/endtoend/frames/*.png"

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
