#!/usr/bin/python3
"""Recognition cost by database size, on the kinds of frame a camera gives.

Databases of 1, 100, 1,000 (and, with --sizes, 10,000) pictures: one real
picture (the astronaut) that the frames show, a second real picture (the cat),
and generated magazine-like pages (print-like text columns, headlines, rules
and textured "photographs", each from its own seed) as distractors. Trained
models are kept in --work and reused by later runs.

Frame classes (640 x 480, rendered as the evaluation renders them):
  none   - real photographs that show none of the pictures;
  found  - the astronaut at 0.45-0.8 of the frame width, tilted up to 35 deg;
  lost   - the astronaut where it cannot be found: tilted 80-84 deg, or at
           0.06-0.08 of the frame width.
Every class goes through lumora-detect with each database, single-threaded
and (where the tool takes --threads) on all cores, and through OpenCV's
ORB-1000 with the one picture (the yardstick), timed again on the same frames
just before each lumora-detect run, so that both meet the same load on the
machine. Printed: median and 95th percentile ms per frame of each class beside
ORB's, the share found, and each database's load time and peak memory
(maximum resident set of the lumora-detect process).

Wall times move with whatever else the machine runs. With --instructions,
one frame of each class (of the lost class, one too steep and one too small)
also goes through lumora-detect under
valgrind's callgrind at each database size, and the instructions of its
detection alone (model loading and decoding left out) are printed: a count
that other load does not change.

    /usr/bin/python3 tools/eval/dbscale.py --build build [--work DIR] [--sizes 1,100,1000,10000]
        [--threads 1,all] [--instructions]
"""

import argparse
import json
import math
import re
import shutil
import tempfile
import os
import subprocess
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import realphotos  # noqa: E402

PAGE_W, PAGE_H = 240, 320
FRAMES_PER_CLASS = 24
SHOWN = "astronaut"
SECOND = "chelsea"
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "
FONTS = [cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_DUPLEX, cv2.FONT_HERSHEY_COMPLEX, cv2.FONT_HERSHEY_TRIPLEX,
         cv2.FONT_HERSHEY_PLAIN]


def textured_patch(rng, width, height):
    """A photograph-like patch: noise smoothed at several scales, a few soft
    shapes, contrast stretched."""
    patch = np.zeros((height, width), np.float32)
    for sigma in (1.0, 3.0, 8.0, 20.0):
        noise = rng.normal(0, 1, (height, width)).astype(np.float32)
        patch += cv2.GaussianBlur(noise, (0, 0), sigma) * sigma ** 0.8 * rng.uniform(0.5, 1.5)
    for _ in range(rng.integers(3, 12)):
        centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        axes = (int(rng.integers(3, max(4, width // 5))), int(rng.integers(3, max(4, height // 5))))
        cv2.ellipse(patch, centre, axes, float(rng.uniform(0, 180)), 0, 360, float(rng.normal(0, 3)), -1)
    patch = cv2.GaussianBlur(patch, (0, 0), 0.8)
    lo, hi = np.percentile(patch, (2, 98))
    return np.clip((patch - lo) / max(hi - lo, 1e-6) * 255, 0, 255).astype(np.uint8)


def magazine_page(seed):
    """A generated page: margins, a headline, columns of text lines, rules and
    one to three textured photographs; the same seed gives the same page."""
    rng = np.random.default_rng(seed)
    paper = int(rng.integers(200, 256))
    page = np.full((PAGE_H, PAGE_W), paper, np.uint8)
    ink = int(rng.integers(0, 60))
    margin = int(rng.integers(6, 14))
    y = margin
    headline = "".join(rng.choice(list(LETTERS[:52]), int(rng.integers(4, 10))))
    scale = float(rng.uniform(0.8, 1.3))
    cv2.putText(page, headline, (margin, y + int(22 * scale)), FONTS[int(rng.integers(0, 4))], scale, ink, 2,
                cv2.LINE_AA)
    y += int(30 * scale) + 4
    columns = int(rng.integers(1, 3))
    column_w = (PAGE_W - 2 * margin - (columns - 1) * 8) // columns
    photos = int(rng.integers(1, 4))
    blocks = []
    for c in range(columns):
        x0 = margin + c * (column_w + 8)
        yy = y
        while yy < PAGE_H - margin - 10:
            if photos > 0 and rng.random() < 0.35:
                h = int(rng.integers(40, 110))
                h = min(h, PAGE_H - margin - yy)
                if h >= 24:
                    blocks.append((x0, yy, column_w, h))
                    photos -= 1
                    yy += h + 6
                    continue
            font = FONTS[int(rng.integers(0, len(FONTS)))]
            size = float(rng.uniform(0.3, 0.45))
            line = "".join(rng.choice(list(LETTERS), int(column_w / (size * 12))))
            while line and cv2.getTextSize(line, font, size, 1)[0][0] > column_w:
                line = line[:-1]
            cv2.putText(page, line, (x0, yy + 9), font, size, ink, 1, cv2.LINE_AA)
            yy += int(rng.integers(11, 15))
            if rng.random() < 0.06:
                cv2.line(page, (x0, yy), (x0 + column_w, yy), ink, 1)
                yy += 4
    if not blocks:
        blocks.append((margin, PAGE_H // 2, PAGE_W - 2 * margin, PAGE_H // 3))
    for x0, y0, w, h in blocks:
        page[y0:y0 + h, x0:x0 + w] = textured_patch(rng, w, h)
    return page


def render_frames(picture, backs, kind, count, seed):
    """`count` frames of one class with the picture's true corners (None for
    frames without it)."""
    rng = np.random.default_rng(seed)
    pyrng = np.random.default_rng(seed + 1)
    frames = []
    if kind == "none":
        for frame in realphotos.negatives(backs, count, seed=seed):
            frames.append((frame, None))
        return frames
    height, width = picture.shape
    while len(frames) < count:
        if kind == "found":
            size = float(rng.uniform(0.45, 0.8))
            tilt = math.radians(float(rng.uniform(0, 35)))
        elif len(frames) % 2 == 0:
            size = float(rng.uniform(0.6, 0.9))
            tilt = math.radians(float(rng.uniform(80, 84)))
        else:
            size = float(rng.uniform(0.06, 0.08))
            tilt = math.radians(float(rng.uniform(0, 30)))
        centre = (float(rng.uniform(200, 440)), float(rng.uniform(160, 320)))
        h = realphotos.picture_homography(width, height, size, tilt, float(rng.uniform(0, math.pi)),
                                          float(rng.uniform(-0.4, 0.4)), centre)
        corners = realphotos.corners_of(h, width, height)
        if not realphotos.fits(corners):
            continue
        back = backs[int(rng.integers(0, len(backs)))]
        frame = realphotos.render(picture, back, h, float(rng.uniform(0.8, 1.1)), float(rng.uniform(-15, 15)),
                                  float(rng.uniform(0, 0.8)), float(rng.uniform(1, 3)), int(rng.integers(75, 95)),
                                  pyrng)
        frames.append((frame, corners.tolist()))
    return frames


def train(tools, paths, out, negatives):
    todo = [p for p in paths
            if not os.path.exists(os.path.join(out, os.path.splitext(os.path.basename(p))[0] + ".model"))]
    if not todo:
        return 0.0
    start = time.time()
    for k in range(0, len(todo), 500):
        subprocess.run([os.path.join(tools, "lumora-train"), "--negatives", negatives, *todo[k:k + 500], "-o", out],
                       check=True, stdout=subprocess.DEVNULL)
    return (time.time() - start) / len(todo)


def run_detect(tools, models, frames, threads, takes_threads):
    """The detect tool's records by image, its load time (the process's wall
    time less the frames' own "ms": model loading, plus the frames' decoding,
    a few ms each) and its peak resident memory in MB."""
    # The frames are taken with the default camera, and the kit's detector
    # knows its camera: the tool's search for an unknown focal length is no
    # part of the recognition measured here.
    cmd = [os.path.join(tools, "lumora-detect"), "--focal", str(realphotos.FOCAL)]
    if takes_threads:
        cmd += ["--threads", str(threads)]
    cmd += [*models, "--", *frames]
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"lumora-detect failed ({proc.returncode})")
    records = {}
    for line in out.splitlines():
        r = json.loads(line)
        records[r["image"]] = r
    detect_s = sum(r.get("ms", 0.0) for r in records.values()) / 1000.0
    return records, wall - detect_s, usage.ru_maxrss / 1024.0


def found_share(records, frames):
    found = wrong = 0
    for path, corners in frames:
        for d in records[path]["detections"]:
            name = os.path.splitext(os.path.basename(d["model"]))[0]
            if corners is None or name != SHOWN:
                wrong += 1
            elif evaluate.corner_error(d["corners"], corners) <= evaluate.TOLERANCE:
                found += 1
    return found, wrong


def stats(ms):
    return float(np.median(ms)), float(np.percentile(ms, 95))


def orb_run(orb, classes):
    """ORB-1000's (median, p95) ms and views found, by class."""
    rows = {}
    for kind, items in classes.items():
        ms = []
        found = 0
        for path, corners in items:
            best, t = orb.detect(cv2.imread(path, cv2.IMREAD_GRAYSCALE))
            ms.append(t)
            found += best is not None and corners is not None and \
                evaluate.corner_error(best[1], corners) <= evaluate.TOLERANCE
        rows[kind] = (stats(ms), found)
    return rows


def detection_instructions(tools, models, frame):
    """Instructions lumora-detect executes detecting `frame` on one thread,
    counted by callgrind from the entry of the detector's frame loop to its
    return (the per-frame function is inlined there in a release build, and a
    count from it would be nothing)."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
               "--toggle-collect=*VisualTrackingModelDetector::detectFrames(*", os.path.join(tools, "lumora-detect"), "--threads", "1",
               "--focal", str(realphotos.FOCAL), *models, "--", frame]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if m and int(m.group(1)) > 0:
                    return int(m.group(1))
    raise RuntimeError("callgrind counted no instruction of the detection: its function was never entered")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--sizes", default="1,100,1000")
    parser.add_argument("--threads", default="1,all", help="thread counts to run, 'all' for every core")
    parser.add_argument("--frames", type=int, default=FRAMES_PER_CLASS, help="frames per class")
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the instructions of one frame of each class under callgrind")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    tools = os.path.join(args.build, "tools")
    work = args.work or os.path.join(args.build, "dbscale")
    sizes = [int(s) for s in args.sizes.split(",")]
    for folder in ("pictures", "models", "pages", "frames"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)

    pics = dict(realphotos.pictures())
    backs = realphotos.backgrounds()
    real_paths = []
    for name in (SHOWN, SECOND):
        path = os.path.join(work, "pictures", name + ".png")
        cv2.imwrite(path, pics[name])
        real_paths.append(path)
    pages = max(sizes) - len(real_paths)
    page_paths = []
    for i in range(max(pages, 0)):
        path = os.path.join(work, "pages", f"page-{i:05d}.png")
        if not os.path.exists(path):
            cv2.imwrite(path, magazine_page(1000 + i))
        page_paths.append(path)
    negatives = evaluate.write_training_negatives(work)
    model_dir = os.path.join(work, "models")
    per_picture = train(tools, real_paths + page_paths, model_dir, negatives)
    if per_picture:
        print(f"trained on {os.cpu_count()} cores: {per_picture * 1000:.0f} ms a picture of wall time")

    def model_of(path):
        return os.path.join(model_dir, os.path.splitext(os.path.basename(path))[0] + ".model")

    classes = {}
    for c, kind in enumerate(("none", "found", "lost")):
        rendered = render_frames(pics[SHOWN], backs, kind, args.frames, 500 + 17 * c)
        items = []
        for i, (frame, corners) in enumerate(rendered):
            path = os.path.join(work, "frames", f"{kind}-{i:03d}.png")
            cv2.imwrite(path, frame)
            items.append((path, corners))
        classes[kind] = items

    orb = evaluate.Orb([(SHOWN, pics[SHOWN])])
    takes_threads = "--threads" in subprocess.run([os.path.join(tools, "lumora-detect"), "--help"],
                                                  stdout=subprocess.PIPE, text=True).stdout
    thread_counts = []
    for t in args.threads.split(","):
        count = os.cpu_count() if t == "all" else int(t)
        if count == 1 or takes_threads:
            thread_counts.append(count)
    all_frames = [p for items in classes.values() for p, _ in items]
    results = []
    print(f"\n{args.frames} frames a class; ms per frame; ORB-1000 with the one picture, single-threaded, timed on "
          f"the same frames just before each row's run")
    header = (f"{'pictures':>8} {'threads':>7} {'class':>6} {'median':>8} {'p95':>8} {'found':>7} {'wrong':>5} "
              f"{'ORB med':>8} {'ORB p95':>8} {'ORB fnd':>7}")
    print(header)
    detections = {}
    orb_rows = {}
    for size in sizes:
        models = [model_of(p) for p in (real_paths + page_paths)[:size]]
        for threads in thread_counts:
            orb_rows = orb_run(orb, classes)
            records, load_s, rss = run_detect(tools, models, all_frames, threads, takes_threads)
            detections[(size, threads)] = [records[p]["detections"] for p in all_frames]
            for kind, items in classes.items():
                median, p95 = stats([records[p]["ms"] for p, _ in items])
                found, wrong = found_share(records, items)
                (orb_median, orb_p95), orb_found = orb_rows[kind]
                print(f"{size:>8} {threads:>7} {kind:>6} {median:>8.2f} {p95:>8.2f} {found:>3}/{len(items):<3} "
                      f"{wrong:>5} {orb_median:>8.2f} {orb_p95:>8.2f} {orb_found:>3}/{len(items):<3}")
                results.append({"pictures": size, "threads": threads, "class": kind, "median_ms": median,
                                "p95_ms": p95, "found": found, "wrong": wrong, "frames": len(items),
                                "orb_median_ms": orb_median, "orb_p95_ms": orb_p95, "orb_found": orb_found})
            print(f"{size:>8} {threads:>7} database load {load_s:.2f} s, peak memory {rss:.0f} MB")
            results.append({"pictures": size, "threads": threads, "load_s": load_s, "peak_mb": rss})
        if len(thread_counts) > 1:
            same = all(detections[(size, t)] == detections[(size, thread_counts[0])] for t in thread_counts)
            print(f"{size:>8} detections identical across thread counts: {'yes' if same else 'NO'}")
    instructions = []
    if args.instructions:
        if not shutil.which("valgrind"):
            raise SystemExit("--instructions needs valgrind")
        # The first frame of each class; of the lost class, its first steep and its first small view.
        picked = [("none", classes["none"][0][0]), ("found", classes["found"][0][0]),
                  ("steep", classes["lost"][0][0]), ("small", classes["lost"][1][0])]
        print("\ninstructions of one frame's detection (callgrind, one thread), millions")
        print(f"{'pictures':>8} " + " ".join(f"{label + ' ' + os.path.basename(path):>18}" for label, path in picked))
        for size in sizes:
            models = [model_of(p) for p in (real_paths + page_paths)[:size]]
            counts = {label: detection_instructions(tools, models, path) for label, path in picked}
            print(f"{size:>8} " + " ".join(f"{counts[label] / 1e6:>18.1f}" for label, _ in picked))
            instructions.append({"pictures": size, **counts})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"lumora": results, "instructions": instructions}, f, indent=1)


if __name__ == "__main__":
    main()
