#!/usr/bin/env bash
# The main job, step by step (the README's "Commands" lists the same steps): trains a model of the bundled picture,
# renders 640 x 480 frames that show it in perspective (and one that does not) and detects it in each; draws a
# transparent video, an image overlay and a scripted overlay over the detected picture; renders a sequence in which
# the picture comes into view, moves, tilts and leaves, and tracks it; runs the core tracker over a 4 s sequence
# with the nimbo's video drawn in place; runs the kit as one system (the local content service with the demo seed,
# the data manager syncing into the bridge Tracker, a camera sequence drawn with the synced overlay); and draws the
# sample scene, alone and standing on the detected picture; and runs lumora-app, the application a person runs, under
# a display of its own (its splash, first-time guide, log-in page and camera screen as PNGs).
# Each step's result is checked. A step that fails does not stop the demo: the next runs, and the summary at the
# end names every step, ok or what failed; the exit status is 1 when any step failed.
#   bash scripts/demo.sh [OUTPUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$build/demo}"
picture="$root/tools/detect/data/demo-picture.png"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja > /dev/null
cmake --build "$build" --target lumora-train lumora-render lumora-detect lumora-track lumora-videooverlay lumora-scene \
  lumora-overlay lumora-coretrack lumora-contentd lumora-endtoend lumora-app sample_scene media_fixtures

# The engine's matrix products are small; OpenBLAS's worker threads would only
# spin while these short-lived tools start.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"

mkdir -p "$out"
# Frames and drawings of an earlier run would be picked up as input frames.
rm -rf "$out"/frame*.png "$out/sequence" "$out"/scene-*.png
media="$build/mediafixtures"

summary=()
failed=0
# step N TITLE FUNCTION: runs one step; a failure is recorded with its reason and the demo goes on.
step() {
  local number="$1" title="$2" run="$3" reason
  echo
  echo "== Step $number: $title"
  problem=""
  if "$run" && [ -z "$problem" ]; then
    summary+=("  $number. ok      $title")
  else
    reason="${problem:-a command failed}"
    summary+=("  $number. FAILED  $title: $reason")
    failed=1
  fi
}
# The reason a step failed, for the summary (the step then returns 1).
fail() { problem="$1"; echo "$1" >&2; return 1; }

train() {
  "$build/tools/lumora-train" "$picture" -o "$out/demo-picture.model" || fail "lumora-train failed"
}

render_frames() {
  "$build/tools/lumora-render" frames "$picture" "$out" > /dev/null || fail "lumora-render failed"
}

detect() {
  echo "Detections (one JSON line per frame):"
  "$build/tools/lumora-detect" --draw "$out" "$out/demo-picture.model" -- "$out"/frame*.png \
    | tee "$out/detections.jsonl" || fail "lumora-detect failed" || return 1
  echo "Frames with the detected outline drawn: $out/*.detected.png"
  # Three frames show the picture, one does not.
  python3 - "$out/detections.jsonl" <<'PY' || fail "the picture was not found where it is, or found where it is not"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
wrong = [l["image"] for l in lines if bool(l.get("detections")) == ("no-picture" in l["image"])]
if len(lines) != 4 or wrong:
    sys.exit("detections wrong in: %s" % ", ".join(wrong or ["(not four frames)"]))
PY
}

video_overlay() {
  # The demo's clip (a ball bouncing over hills, its corners rounded off by its alpha video) drawn over the picture
  # where it was detected in the first frame that shows it, 15 frames a second, into PNG frames.
  local overlay
  overlay="$(python3 - "$out/detections.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    record = json.loads(line)
    for detection in record.get("detections", []):
        print(record["image"], *[c for corner in detection["corners"] for c in corner])
        sys.exit(0)
PY
)" || true
  [ -n "$overlay" ] || fail "no frame showed the picture" || return 1
  rm -rf "$out/overlay"
  # shellcheck disable=SC2086
  "$build/tools/lumora-videooverlay" $overlay "$media/demo-video.mp4" "$media/demo-alpha.mp4" "$out/overlay" 2 \
    || fail "lumora-videooverlay failed" || return 1
  echo "Transparent video over the detected picture: $out/overlay/overlay-*.png"
}

image_overlays() {
  # An image overlay made by the augmentation factory from its data folder (a 300 x 200 picture with a translucent
  # border, stored under its overlay id) and drawn over the picture's detected pose, fading in, into PNG frames.
  local images="$out/image-overlay-data" scripted="$out/scripted-overlay-data"
  rm -rf "$images" "$out/image-overlay" "$scripted" "$out/scripted-overlay"
  mkdir -p "$images" "$scripted"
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
  "$build/tools/lumora-overlay" "$out/overlay-detection.jsonl" 1 "$images" demo-image "$out/image-overlay" 2 \
    || fail "lumora-overlay failed on the image overlay" || return 1
  echo "Image overlay over the detected picture: $out/image-overlay/overlay-*.png"

  # A scripted overlay over the same pose: its script starts the picture above as a named asset ("card"), turns it
  # in the picture's plane and lets it breathe with the frame clock, and turns the spinner off once it is loaded.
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
  "$build/tools/lumora-overlay" "$out/overlay-detection.jsonl" 13 "$scripted" demo-script "$out/scripted-overlay" 2 \
    --asset card 1 "$images" demo-image || fail "lumora-overlay failed on the scripted overlay" || return 1
  echo "Scripted overlay over the detected picture: $out/scripted-overlay/overlay-*.png"
}

track() {
  # Tracking works on a model of a print 0.2 units wide (320 pixels).
  mkdir -p "$out/sequence"
  "$build/tools/lumora-train" --units-per-pixel 0.000625 "$picture" -o "$out/demo-picture-tracking.model" \
    || fail "lumora-train failed on the tracking model" || return 1
  "$build/tools/lumora-render" sequence "$picture" "$out/sequence" 0.000625 > /dev/null \
    || fail "lumora-render failed on the sequence" || return 1
  echo "Tracking (one JSON line per frame of the sequence):"
  "$build/tools/lumora-track" --draw "$out/sequence" "$out/demo-picture-tracking.model" -- "$out"/sequence/seq-*.png \
    | tee "$out/tracking.jsonl" || fail "lumora-track failed" || return 1
  echo "Frames with the tracked outline drawn: $out/sequence/*.tracked.png"
  grep -q '"tracked":\[{' "$out/tracking.jsonl" || fail "the picture was tracked in no frame"
}

core_tracker() {
  # The product's main job through the core tracker: a 4 s camera sequence of the picture (640 x 480 NV12 frames
  # fed on a capture thread) through the visual tracker; the stored nimbo's video arrives through the download
  # manager from a stand-in content service and is drawn in place over the camera background. The video is the test
  # media of saturated colour halves: its corners are measured in every frame from the first, faded in or not.
  rm -rf "$out/coretrack"
  echo "The core tracker (camera frame with the video overlay in place):"
  "$build/tools/lumora-coretrack" "$picture" "$out/demo-picture-tracking.model" "$media/rgb.mp4" \
    "$out/coretrack" --check || fail "lumora-coretrack: a figure fell short (its problem lines above)"
}

end_to_end() {
  # The kit as one system: lumora-contentd serves the demo seed (its 100 triggers trained once into a cache, the
  # demo's clip as its videos); the data manager registers a guest, goes to the place of a seeded nimbo whose overlay
  # is an image and syncs around it into the bridge Tracker (models verified with the service's key); a rendered
  # camera sequence of the nimbo's trigger goes through the Tracker and is drawn with the overlay in place.
  local service="$out/endtoend-service" port="" status=0
  rm -rf "$out/endtoend" "$service"
  mkdir -p "$service"
  "$build/tools/lumora-contentd" --seed demo --cache "$build/contentservice-demo-cache" --out "$service" \
    --video "$media/demo-video.mp4" --video-alpha "$media/demo-alpha.mp4" --print-port > "$service/port" &
  contentd=$!
  for _ in $(seq 1 600); do
    [ -s "$service/port" ] && break
    kill -0 "$contentd" 2> /dev/null || break
    sleep 1
  done
  port="$(head -1 "$service/port")"
  if [ -z "$port" ]; then
    kill "$contentd" 2> /dev/null || true
    wait "$contentd" 2> /dev/null || true
    fail "lumora-contentd did not start serving"
    return 1
  fi
  echo "The kit end to end (service, sync, Tracker, frames drawn with the overlay):"
  LUMORA_REQUIRE_GL=1 "$build/tools/lumora-endtoend" --service "$port" "$service" "$out/endtoend" --seconds 3 --check \
    || status=$?
  kill "$contentd" 2> /dev/null || true
  wait "$contentd" 2> /dev/null || true
  contentd=""
  [ "$status" = 0 ] || fail "lumora-endtoend: a figure fell short or the run failed (its messages above)" || return 1
  echo "Frames with the synced nimbo's overlay drawn: $out/endtoend/frames/*.png"
}

scene() {
  # The sample scene: a textured, lit box that turns, with a waving (skinned) flag.
  export MESA_SHADER_CACHE_DISABLE="${MESA_SHADER_CACHE_DISABLE:-true}"
  local t pose frame numbers
  for t in 0.0 0.4 1.3; do
    "$build/tools/lumora-scene" "$build/tools/sample.lgf" --time "$t" --size 480 -o "$out/scene-t$t.png" \
      || fail "lumora-scene failed at $t s" || return 1
  done
  echo "The sample scene at 0.0, 0.4 and 1.3 s: $out/scene-t*.png"
  # ... and standing on the picture where it was detected in the tilted frame (the model's width is the picture's
  # 320 pixels, trained at one unit a pixel).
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
)" || true
  [ -n "$pose" ] || fail "the tilted frame showed no picture to stand the scene on" || return 1
  read -r frame numbers <<< "$pose"
  "$build/tools/lumora-scene" "$build/tools/sample.lgf" --time 0.4 --over "$frame" --pose "$numbers" --width 320 \
    -o "$out/scene-over-picture.png" || fail "lumora-scene failed over the picture" || return 1
  echo "The sample scene standing on the detected picture: $out/scene-over-picture.png"
}

# Whether each PNG exists and is not blank (more than a few distinct byte values in its pixel rows).
pngs_not_blank() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
bad = []
for path in sys.argv[1:]:
    try:
        data = open(path, "rb").read()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        pos, idat = 8, b""
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            if kind == b"IDAT":
                idat += data[pos + 8:pos + 8 + length]
            pos += 12 + length
        if len(set(zlib.decompress(idat))) < 16:
            bad.append(path + " is blank")
    except Exception as error:
        bad.append(f"{path}: {error}")
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

application() {
  # lumora-app as a person runs it, under a display of its own, against the content service in its process on
  # the demo seed (the models trained above reused through its cache folder), the demo video as the camera. A first
  # launch shows the first-time guide (its first page and its log-in page); a launch with --skip-guide goes from
  # the splash to the camera screen, where the demo video's picture gets its overlay.
  local app="$out/lumora-app" run
  rm -rf "$app"
  mkdir -p "$app/cache/lumora" "$build/contentservice-demo-cache"
  ln -sfn "$build/contentservice-demo-cache" "$app/cache/lumora/contentd"
  for run in first skip; do
    local flags=(--png "$app/$run" --run-seconds 12)
    [ "$run" = skip ] && flags=(--skip-guide --png "$app/$run" --run-seconds 30)
    XDG_CACHE_HOME="$app/cache" XDG_DATA_HOME="$app/data-$run" GTK_A11Y=none LUMORA_REQUIRE_GL=1 \
      xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$build/tools/lumora-app" "${flags[@]}" \
      > "$app/$run.out" 2> "$app/$run.log" || fail "lumora-app ($run launch) failed: see $app/$run.log" || return 1
  done
  pngs_not_blank "$app/first/splash.png" "$app/first/guide.png" "$app/first/guide-login.png" \
    "$app/skip/splash.png" "$app/skip/camera.png" "$app/skip/camera-overlay.png" "$app/skip/camera-end.png" \
    || fail "lumora-app: a screen's PNG is missing or blank" || return 1
  echo "lumora-app's screens: $app/first/{splash,guide,guide-login}.png, $app/skip/{splash,camera,camera-overlay,camera-end}.png"
}

contentd=""
trap '[ -z "$contentd" ] || kill "$contentd" 2> /dev/null || true' EXIT
step 1 "train a model of the picture" train
step 2 "render 640 x 480 frames" render_frames
step 3 "detect the picture in the frames" detect
step 4 "draw a transparent video over the detected picture" video_overlay
step 5 "draw an image overlay and a scripted overlay" image_overlays
step 6 "track the picture through a sequence" track
step 7 "the core tracker with the nimbo's video" core_tracker
step 8 "the kit end to end: content service, sync, Tracker" end_to_end
step 9 "draw the sample scene" scene
step 10 "lumora-app: splash, guide, log-in page, camera screen" application

echo
echo "Summary ($out):"
printf '%s\n' "${summary[@]}"
if [ "$failed" != 0 ]; then
  echo "The demo FAILED: see the steps marked FAILED above."
  exit 1
fi
echo "Every step worked."
