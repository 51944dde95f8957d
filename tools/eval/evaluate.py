#!/usr/bin/python3
"""Recognition of real photographs, judged as a user would: the pictures are
trained with lumora-train, a viewpoint grid of frames over other photographs
goes through lumora-detect, and the same frames through OpenCV's ORB (1,000
features, brute-force Hamming matching with a ratio test, RANSAC homography)
as the yardstick. Prints the share of views found within 5 px (mean
distance of the four corners from the truth) by tilt and by size, wrong-model reports, detections in frames
without any picture, and the time per frame (lumora-detect's "ms"; ORB timed
single-threaded in this process). Then the steep-view table: large pictures
tilted by 30 to 60 degrees, some partly out of the frame, and the viewpoint
benchmark's graffiti pair, by lumora, ORB and OpenCV's SIFT (FLANN, ratio
test, RANSAC) on the same frames.

    tools/eval/install-eval-deps.sh
    /usr/bin/python3 tools/eval/evaluate.py --build build [--work DIR] [--per-cell N] [--steep-only]
        [--distractors DIR [--distractor-count N]]

With --distractors, trained models of other pictures (the first N, by name,
of DIR's .model files, e.g. dbscale.py's generated pages) join the database,
so that accuracy is judged at the database size users ask for; a detection of
one of them counts as a wrong model.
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
import realphotos  # noqa: E402

TOLERANCE = 5.0  # pixels, mean distance of the four corners from the truth
ORB_MIN_INLIERS = 12


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def corner_error(found, truth):
    return float(np.mean(np.linalg.norm(np.asarray(found) - np.asarray(truth), axis=1)))


class Orb:
    def __init__(self, pics):
        self.orb = cv2.ORB_create(nfeatures=1000)
        self.matcher = cv2.BFMatcher(cv2.NORM_HAMMING)
        self.models = []
        for name, picture in pics:
            kp, des = self.orb.detectAndCompute(picture, None)
            self.models.append((name, picture.shape, kp, des))

    def detect(self, frame, only=None):
        """Best model by RANSAC inliers: (name, corners) or None; and the time."""
        start = time.perf_counter()
        kp, des = self.orb.detectAndCompute(frame, None)
        best = None
        for name, shape, mkp, mdes in self.models:
            if only is not None and name != only:
                continue
            if des is None or mdes is None or len(kp) < 4:
                continue
            pairs = self.matcher.knnMatch(mdes, des, k=2)
            good = [p[0] for p in pairs if len(p) == 2 and p[0].distance < 0.8 * p[1].distance]
            if len(good) < 4:
                continue
            src = np.float32([mkp[m.queryIdx].pt for m in good]).reshape(-1, 1, 2)
            dst = np.float32([kp[m.trainIdx].pt for m in good]).reshape(-1, 1, 2)
            h, mask = cv2.findHomography(src, dst, cv2.RANSAC, 5.0)
            if h is None:
                continue
            inliers = int(mask.sum())
            if inliers >= ORB_MIN_INLIERS and (best is None or inliers > best[2]):
                best = (name, realphotos.corners_of(h, shape[1], shape[0]), inliers)
        return best, (time.perf_counter() - start) * 1000.0


class Sift:
    """OpenCV's SIFT with FLANN (kd-trees), Lowe's ratio test and RANSAC
    homography: the second yardstick of the steep-view table."""

    def __init__(self, pics):
        self.sift = cv2.SIFT_create()
        self.matcher = cv2.FlannBasedMatcher(dict(algorithm=1, trees=5), dict(checks=50))
        self.models = []
        for name, picture in pics:
            kp, des = self.sift.detectAndCompute(picture, None)
            self.models.append((name, picture.shape, kp, des))

    def detect(self, frame):
        """Best model by RANSAC inliers: (name, corners, inliers) or None."""
        kp, des = self.sift.detectAndCompute(frame, None)
        best = None
        if des is None or len(kp) < 4:
            return None
        for name, shape, mkp, mdes in self.models:
            if mdes is None:
                continue
            pairs = self.matcher.knnMatch(mdes, des, k=2)
            good = [p[0] for p in pairs if len(p) == 2 and p[0].distance < 0.75 * p[1].distance]
            if len(good) < 4:
                continue
            src = np.float32([mkp[m.queryIdx].pt for m in good]).reshape(-1, 1, 2)
            dst = np.float32([kp[m.trainIdx].pt for m in good]).reshape(-1, 1, 2)
            h, mask = cv2.findHomography(src, dst, cv2.RANSAC, 5.0)
            if h is None:
                continue
            inliers = int(mask.sum())
            if inliers >= ORB_MIN_INLIERS and (best is None or inliers > best[2]):
                best = (name, realphotos.corners_of(h, shape[1], shape[0]), inliers)
        return best


def judge(found, view):
    """1 when the view's picture was found within the tolerance, and whether
    another model was reported."""
    ok = wrong = False
    for name, corners in found:
        if name != view["picture"]:
            wrong = True
        elif corner_error(corners, view["corners"]) <= TOLERANCE:
            ok = True
    return ok, wrong


def lumora_found(record):
    return [(os.path.splitext(os.path.basename(d["model"]))[0], d["corners"]) for d in record["detections"]]


def steep_table(args, tools, work, pics, backs, models, orb):
    """The steep-view table: lumora, ORB and SIFT on the same frames."""
    folder = os.path.join(work, "steep")
    os.makedirs(folder, exist_ok=True)
    views = []
    for view, frame in realphotos.steep_grid(pics, backs, per_cell=args.steep_per_cell):
        path = os.path.join(folder, f"steep-{view['index']:04d}.png")
        cv2.imwrite(path, frame)
        view["path"] = path
        views.append(view)
    pair = []
    for name, frame, corners in realphotos.benchmark_pair():
        path = os.path.join(folder, "pair-" + name.split()[0] + f"-{len(pair)}.png")
        cv2.imwrite(path, frame)
        pair.append(dict(name=name, path=path, picture="graf", corners=np.asarray(corners).tolist()))
    with open(os.path.join(folder, "views.json"), "w") as f:
        json.dump([views, pair], f)
    out = run([os.path.join(tools, "lumora-detect"), *models, "--", *[v["path"] for v in views + pair]],
              stdout=subprocess.PIPE, text=True).stdout
    lines = {}
    for line in out.splitlines():
        record = json.loads(line)
        lines[record["image"]] = record
    sift = Sift(pics)
    rows = []
    wrong = [0, 0, 0]
    misses = []
    for view in views + pair:
        frame = cv2.imread(view["path"], cv2.IMREAD_GRAYSCALE)
        results = [lumora_found(lines[view["path"]])]
        best, _ = orb.detect(frame)
        results.append([] if best is None else [(best[0], best[1])])
        best = sift.detect(frame)
        results.append([] if best is None else [(best[0], best[1])])
        judged = [judge(found, view) for found in results]
        for k in range(3):
            wrong[k] += judged[k][1]
        view["found"] = [j[0] for j in judged]
        if "size" in view:
            rows.append(view)
            if not judged[0][0]:
                misses.append(view)
    print(f"\nsteep views: {len(rows)} frames (sizes 0.6-1.0 of the frame width, tilts 30-60 degrees about "
          f"axes of every direction; {sum(not v['whole'] for v in rows)} partly out of the frame), found within "
          f"{TOLERANCE:g} px")
    print(f"{'':>14} {'views':>6} {'lumora':>8} {'ORB-1000':>9} {'SIFT':>7}")

    def line(label, sel):
        n = len(sel)
        if n == 0:
            return
        shares = [100.0 * sum(v["found"][k] for v in sel) / n for k in range(3)]
        print(f"{label:>14} {n:>6} {shares[0]:>7.1f}% {shares[1]:>8.1f}% {shares[2]:>6.1f}%")

    line("all", rows)
    for size in realphotos.STEEP_SIZES:
        line(f"size {size:g}", [v for v in rows if v["size"] == size])
    for tilt in realphotos.STEEP_TILTS_DEG:
        line(f"tilt {tilt} deg", [v for v in rows if v["tilt"] == tilt])
    line("whole in view", [v for v in rows if v["whole"]])
    line("partly out", [v for v in rows if not v["whole"]])
    print(f"wrong model reported: lumora {wrong[0]}, ORB-1000 {wrong[1]}, SIFT {wrong[2]}")
    print("the benchmark's graffiti pair (found: lumora / ORB-1000 / SIFT):")
    for view in pair:
        print(f"  {view['name']:<32} " + " / ".join("yes" if f else "no" for f in view["found"]))
    with open(os.path.join(folder, "misses.json"), "w") as f:
        json.dump(misses, f, indent=0)


def write_training_negatives(work):
    folder = os.path.join(work, "training-negatives")
    os.makedirs(folder, exist_ok=True)
    for name, image in realphotos.training_negatives():
        cv2.imwrite(os.path.join(folder, name + ".png"), image)
    return folder


def table(title, keys, rows):
    print(f"\n{title}")
    print(f"{'':>8} {'views':>6} {'lumora':>8} {'ORB-1000':>9}")
    for key in keys:
        sel = [r for r in rows if r[0] == key]
        if not sel:
            continue
        n = len(sel)
        ours = sum(r[1] for r in sel)
        orb = sum(r[2] for r in sel)
        print(f"{key:>8} {n:>6} {100.0 * ours / n:>7.1f}% {100.0 * orb / n:>8.1f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--per-cell", type=int, default=2)
    parser.add_argument("--negatives", type=int, default=36)
    parser.add_argument("--skip-train", action="store_true")
    parser.add_argument("--no-orb", action="store_true")
    parser.add_argument("--reuse-frames", action="store_true", help="take the frames of an earlier run in --work")
    parser.add_argument("--steep-per-cell", type=int, default=2, help="views per picture, size and tilt")
    parser.add_argument("--steep-only", action="store_true", help="only the steep-view table")
    parser.add_argument("--distractors", default=None, help="a folder of trained models of other pictures")
    parser.add_argument("--distractor-count", type=int, default=None, help="how many of them (all by default)")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    tools = os.path.join(args.build, "tools")
    work = args.work or os.path.join(args.build, "eval")
    os.makedirs(os.path.join(work, "pictures"), exist_ok=True)
    os.makedirs(os.path.join(work, "models"), exist_ok=True)
    os.makedirs(os.path.join(work, "frames"), exist_ok=True)

    pics = realphotos.pictures()
    backs = realphotos.backgrounds()
    picture_paths = []
    for name, picture in pics:
        path = os.path.join(work, "pictures", name + ".png")
        cv2.imwrite(path, picture)
        picture_paths.append(path)
    models = [os.path.join(work, "models", name + ".model") for name, _ in pics]
    negative_folder = write_training_negatives(work)
    if not args.skip_train:
        start = time.time()
        run([os.path.join(tools, "lumora-train"), "--negatives", negative_folder, *picture_paths, "-o",
             os.path.join(work, "models")])
        print(f"trained {len(pics)} pictures in {time.time() - start:.1f} s")

    names = {name for name, _ in pics}
    if args.distractors:
        extra = sorted(f for f in os.listdir(args.distractors)
                       if f.endswith(".model") and os.path.splitext(f)[0] not in names)
        extra = extra[:args.distractor_count] if args.distractor_count is not None else extra
        models = models + [os.path.join(args.distractors, f) for f in extra]
        print(f"{len(extra)} distractor models from {args.distractors}")

    if args.steep_only:
        steep_table(args, tools, work, pics, backs, models, Orb(pics))
        return

    views_path = os.path.join(work, "views.json")
    if args.reuse_frames and os.path.exists(views_path):
        with open(views_path) as f:
            views, negative_paths = json.load(f)
    else:
        views, negative_paths = [], []
        for view, frame in realphotos.grid(pics, backs, per_cell=args.per_cell):
            path = os.path.join(work, "frames", f"view-{view['index']:04d}.png")
            cv2.imwrite(path, frame)
            view["path"] = path
            views.append(view)
        for i, frame in enumerate(realphotos.negatives(backs, args.negatives)):
            path = os.path.join(work, "frames", f"negative-{i:03d}.png")
            cv2.imwrite(path, frame)
            negative_paths.append(path)
        with open(views_path, "w") as f:
            json.dump([views, negative_paths], f)
    frame_paths = [view["path"] for view in views]
    print(f"{len(views)} views, {len(negative_paths)} frames without a picture")

    out = run([os.path.join(tools, "lumora-detect"), *models, "--", *frame_paths, *negative_paths],
              stdout=subprocess.PIPE, text=True).stdout
    lines = {}
    for line in out.splitlines():
        record = json.loads(line)
        lines[record["image"]] = record

    orb = None if args.no_orb else Orb(pics)
    rows_tilt, rows_size = [], []
    ours_found = orb_found = ours_wrong = orb_wrong = 0
    ours_ms, orb_ms_one = [], []
    misses = []
    for view in views:
        record = lines[view["path"]]
        ours_ms.append(record.get("ms", 0.0))
        ok = False
        for d in record["detections"]:
            name = os.path.splitext(os.path.basename(d["model"]))[0]
            if name != view["picture"]:
                ours_wrong += 1
            elif corner_error(d["corners"], view["corners"]) <= TOLERANCE:
                ok = True
        if not ok:
            misses.append(view)
        ok_orb = False
        if orb is not None:
            frame = cv2.imread(view["path"], cv2.IMREAD_GRAYSCALE)
            best, _ = orb.detect(frame)
            if best is not None:
                if best[0] != view["picture"]:
                    orb_wrong += 1
                elif corner_error(best[1], view["corners"]) <= TOLERANCE:
                    ok_orb = True
            _, ms = orb.detect(frame, only=view["picture"])
            orb_ms_one.append(ms)
        ours_found += ok
        orb_found += ok_orb
        rows_tilt.append((view["tilt"], ok, ok_orb))
        rows_size.append((view["size"], ok, ok_orb))
    false_ours = sum(len(lines[p]["detections"]) for p in negative_paths)
    false_orb = 0
    if orb is not None:
        for p in negative_paths:
            best, _ = orb.detect(cv2.imread(p, cv2.IMREAD_GRAYSCALE))
            false_orb += best is not None

    n = len(views)
    print(f"\nfound within {TOLERANCE:g} px: lumora {ours_found}/{n} ({100.0 * ours_found / n:.1f}%), "
          f"ORB-1000 {orb_found}/{n} ({100.0 * orb_found / n:.1f}%)")
    print(f"wrong model reported: lumora {ours_wrong}, ORB-1000 {orb_wrong}")
    print(f"detections in {len(negative_paths)} frames without a picture: lumora {false_ours}, ORB-1000 {false_orb}")
    table("by tilt (rad)", realphotos.TILTS, rows_tilt)
    table("by size (share of frame width)", realphotos.SIZES, rows_size)
    by_picture = {}
    for view in views:
        by_picture.setdefault(view["picture"], [0, 0])
        by_picture[view["picture"]][0] += 1
    for view in misses:
        by_picture[view["picture"]][1] += 1
    print("\nmissed per picture: " + ", ".join(f"{k} {v[1]}/{v[0]}" for k, v in by_picture.items()))
    print(f"\ntime per frame, {len(models)} models: lumora-detect median {np.median(ours_ms):.2f} ms, "
          f"mean {np.mean(ours_ms):.2f} ms")
    if orb_ms_one:
        print(f"ORB-1000 with the frame's one model (single-threaded): median {np.median(orb_ms_one):.2f} ms, "
              f"mean {np.mean(orb_ms_one):.2f} ms")
    with open(os.path.join(work, "misses.json"), "w") as f:
        json.dump(misses, f, indent=0)
    if orb is not None:
        steep_table(args, tools, work, pics, backs, models, orb)


if __name__ == "__main__":
    main()
