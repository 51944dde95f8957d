#!/usr/bin/python3
"""Cameras of unknown focal length: rendered views of the evaluation's
pictures taken with focal lengths of 400 to 3,000 px at 640 px width and
tilts of 0 to 60 degrees, the picture filling about 0.55 of the frame width
whatever the lens, found by lumora-detect with its default settings (no
--focal: the focal length unknown). Prints, per focal length and tilt, the views found with their four
corners within 3 px (mean and worst corner error) and the focal lengths the
tool reports beside the true one.

    /usr/bin/python3 tools/eval/focal.py --build build [--work DIR]
"""

import argparse
import json
import math
import os
import subprocess
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import realphotos  # noqa: E402

FOCALS = [400, 600, 800, 1200, 2000, 3000]
TILTS_DEG = [0, 15, 30, 45, 60]
PICTURES = ["astronaut", "building", "box", "coffee"]
TOLERANCE = 3.0  # pixels, every corner


def homography(width, height, focal, size, tilt, tilt_axis, turn, centre):
    """As realphotos.picture_homography, for a camera of the given focal length."""
    span = size * realphotos.FRAME_W
    depth = focal * width / span
    axis = np.array([math.cos(tilt_axis), math.sin(tilt_axis), 0.0])
    rot_tilt, _ = cv2.Rodrigues(axis * tilt)
    rot_turn, _ = cv2.Rodrigues(np.array([0.0, 0.0, turn]))
    rotation = rot_tilt @ rot_turn
    ray = np.array([(centre[0] - realphotos.CX) / focal, (centre[1] - realphotos.CY) / focal, 1.0])
    shift = np.array([[1, 0, -(width - 1) / 2.0], [0, 1, -(height - 1) / 2.0], [0, 0, 1]])
    k = np.array([[focal, 0, realphotos.CX], [0, focal, realphotos.CY], [0, 0, 1]])
    return k @ np.column_stack([rotation[:, 0], rotation[:, 1], ray * depth]) @ shift


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--skip-train", action="store_true")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    tools = os.path.join(args.build, "tools")
    work = args.work or os.path.join(args.build, "focal")
    for folder in ("pictures", "models", "frames"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    pics = dict(realphotos.pictures())
    backs = realphotos.backgrounds()
    paths = []
    for name in PICTURES:
        path = os.path.join(work, "pictures", name + ".png")
        cv2.imwrite(path, pics[name])
        paths.append(path)
    models = [os.path.join(work, "models", name + ".model") for name in PICTURES]
    if not args.skip_train:
        negatives = evaluate.write_training_negatives(work)
        subprocess.run([os.path.join(tools, "lumora-train"), "--negatives", negatives, *paths, "-o",
                        os.path.join(work, "models")], check=True, stdout=subprocess.DEVNULL)

    rng = np.random.default_rng(77)
    views = []
    for focal in FOCALS:
        for tilt in TILTS_DEG:
            for k, name in enumerate(PICTURES):
                picture = pics[name]
                h_, w_ = picture.shape
                while True:
                    axis = float(rng.uniform(0, math.pi))
                    h = homography(w_, h_, focal, 0.55, math.radians(tilt), axis, float(rng.uniform(-0.3, 0.3)),
                                   (float(rng.uniform(290, 350)), float(rng.uniform(215, 265))))
                    corners = realphotos.corners_of(h, w_, h_)
                    if realphotos.fits(corners):
                        break
                frame = realphotos.render(picture, backs[(k + tilt) % len(backs)], h, 1.0, 0.0, 0.3, 1.5, 92, rng)
                path = os.path.join(work, "frames", f"f{focal}-t{tilt}-{name}.png")
                cv2.imwrite(path, frame)
                views.append({"path": path, "focal": focal, "tilt": tilt, "picture": name,
                              "corners": corners.tolist()})

    out = subprocess.run([os.path.join(tools, "lumora-detect"), *models, "--", *[v["path"] for v in views]],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    records = {json.loads(line)["image"]: json.loads(line) for line in out.splitlines()}
    print(f"{len(PICTURES)} pictures a cell ({', '.join(PICTURES)}); found: every corner within {TOLERANCE:g} px")
    print(f"{'focal':>6} {'tilt':>5} {'found':>6} {'mean px':>8} {'worst px':>9}  estimated focal (true beside)")
    all_found = 0
    for focal in FOCALS:
        for tilt in TILTS_DEG:
            cell = [v for v in views if v["focal"] == focal and v["tilt"] == tilt]
            found, errors, estimates = 0, [], []
            for v in cell:
                best = None
                for d in records[v["path"]]["detections"]:
                    if os.path.splitext(os.path.basename(d["model"]))[0] != v["picture"]:
                        continue
                    e = np.linalg.norm(np.asarray(d["corners"]) - np.asarray(v["corners"]), axis=1)
                    if best is None or e.max() < best[0].max():
                        best = (e, d)
                if best is None:
                    estimates.append("-")
                    continue
                errors.append(best[0])
                found += bool(best[0].max() <= TOLERANCE)
                d = best[1]
                estimates.append(f"{d['focal']:.0f}{'' if d.get('focal_estimated') else '*'}")
            all_found += found
            mean = f"{np.mean([e.mean() for e in errors]):.2f}" if errors else "-"
            worst = f"{max(e.max() for e in errors):.2f}" if errors else "-"
            print(f"{focal:>6} {tilt:>5} {found:>3}/{len(cell):<2} {mean:>8} {worst:>9}  {' '.join(estimates)}")
    print(f"\nall: {all_found}/{len(views)} within {TOLERANCE:g} px; '*' marks a focal length not estimated "
          f"(the default, 600 px, kept); '-' a view not found")


if __name__ == "__main__":
    main()
