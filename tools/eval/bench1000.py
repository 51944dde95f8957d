#!/usr/bin/python3
"""Detection with 1,000 pictures in the database: the evaluation's pictures
plus distinct distractor pictures (tiles of Debian's sample photographs that
appear in no evaluation frame, and their mirror images), all trained with
lumora-train on all cores. The evaluation's frames (run evaluate.py first, same
--work) then go through lumora-detect with every model loaded; the time per
frame is set against ORB-1000 with one model, both single-threaded and
measured in the same run.

    /usr/bin/python3 tools/eval/bench1000.py --build build [--work DIR] [--models 1000]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import realphotos  # noqa: E402

TILE_W, TILE_H = 160, 120


def distractor_pictures(count):
    """The `count` most textured tiles (and mirrored tiles) of photographs the
    evaluation frames do not show."""
    used = ({f for _, _, f in realphotos.PICTURES} | {f for _, f in realphotos.BACKGROUNDS} |
            {f for _, f in realphotos.TRAINING_NEGATIVES})
    fast = cv2.FastFeatureDetector_create(40)
    tiles = []
    for folder in (realphotos.OPENCV_DATA, realphotos.SKIMAGE_DATA):
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith((".jpg", ".png")) or name in used:
                continue
            # Photographs of what the frames show: the stereo calibration shots
            # (one scene many times), the other halves of stereo and viewpoint
            # pairs whose first half is a background or a picture, and the box's
            # own scene.
            if name.startswith(("left", "right", "chessboard", "checker", "graf", "motorcycle", "leuven",
                                "box_in_scene", "basketball", "Blender_Suzanne", "ela_", "rubberwhale")):
                continue
            image = cv2.imread(os.path.join(folder, name), cv2.IMREAD_GRAYSCALE)
            if image is None:
                continue
            h, w = image.shape
            for y in range(0, h - TILE_H + 1, TILE_H):
                for x in range(0, w - TILE_W + 1, TILE_W):
                    tile = np.ascontiguousarray(image[y:y + TILE_H, x:x + TILE_W])
                    for mirrored in (False, True):
                        t = cv2.flip(tile, 1) if mirrored else tile
                        corners = len(fast.detect(t))
                        tiles.append((corners, f"{os.path.splitext(name)[0]}-{x}-{y}{'-m' if mirrored else ''}", t))
    tiles.sort(key=lambda t: -t[0])
    if len(tiles) < count:
        raise RuntimeError(f"only {len(tiles)} distractor tiles")
    return [(name, tile) for _, name, tile in tiles[:count]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--models", type=int, default=1000)
    parser.add_argument("--skip-train", action="store_true")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    tools = os.path.join(args.build, "tools")
    work = args.work or os.path.join(args.build, "eval")
    with open(os.path.join(work, "views.json")) as f:
        views, negatives = json.load(f)
    pics = realphotos.pictures()
    own_models = [os.path.join(work, "models", name + ".model") for name, _ in pics]

    folder = os.path.join(work, "distractors")
    model_folder = os.path.join(work, "distractor-models")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(model_folder, exist_ok=True)
    distractors = distractor_pictures(args.models - len(pics))
    paths = []
    for name, tile in distractors:
        path = os.path.join(folder, name + ".png")
        cv2.imwrite(path, tile)
        paths.append(path)
    if not args.skip_train:
        start = time.time()
        negative_folder = evaluate.write_training_negatives(work)
        subprocess.run([os.path.join(tools, "lumora-train"), "--negatives", negative_folder, *paths, "-o",
                        model_folder], check=True,
                       stdout=subprocess.DEVNULL)
        elapsed = time.time() - start
        print(f"trained {len(paths)} {TILE_W} x {TILE_H} pictures on {os.cpu_count()} cores in {elapsed:.1f} s "
              f"({elapsed / len(paths) * 1000:.0f} ms a picture of wall time)")
    models = own_models + [os.path.join(model_folder, os.path.splitext(os.path.basename(p))[0] + ".model")
                           for p in paths]

    frames = [v["path"] for v in views] + negatives
    # Single-threaded as ORB is: OpenBLAS's worker threads would otherwise spin
    # beside the detecting thread and take cores from it.
    out = subprocess.run([os.path.join(tools, "lumora-detect"), *models, "--", *frames], check=True,
                         stdout=subprocess.PIPE, text=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"}).stdout
    records = {}
    for line in out.splitlines():
        r = json.loads(line)
        records[r["image"]] = r
    found = wrong = 0
    ms = []
    for v in views:
        r = records[v["path"]]
        ms.append(r["ms"])
        for d in r["detections"]:
            name = os.path.splitext(os.path.basename(d["model"]))[0]
            if name != v["picture"]:
                wrong += 1
            elif evaluate.corner_error(d["corners"], v["corners"]) <= evaluate.TOLERANCE:
                found += 1
    false = sum(len(records[p]["detections"]) for p in negatives)
    ms += [records[p]["ms"] for p in negatives]

    orb = evaluate.Orb(pics)
    orb_ms = []
    for v in views:
        frame = cv2.imread(v["path"], cv2.IMREAD_GRAYSCALE)
        orb_ms.append(orb.detect(frame, only=v["picture"])[1])
    print(f"{len(models)} models; {len(views)} views and {len(negatives)} frames without a picture")
    print(f"found within {evaluate.TOLERANCE:g} px: {found}/{len(views)} ({100.0 * found / len(views):.1f}%); "
          f"wrong model {wrong}; detections without a picture {false}")
    print(f"lumora-detect with {len(models)} models: median {np.median(ms):.2f} ms, mean {np.mean(ms):.2f} ms, "
          f"90th percentile {np.percentile(ms, 90):.2f} ms")
    print(f"ORB-1000 with one model: median {np.median(orb_ms):.2f} ms, mean {np.mean(orb_ms):.2f} ms")


if __name__ == "__main__":
    main()
