#!/usr/bin/python3
"""Tracking as a user meets it: generated 30 fps sequences of real
photographs held in front of the camera, through lumora-track, with OpenCV's
per-frame ORB-1000 and SIFT homographies on the same frames as yardsticks.

Every row varies one thing from a plain scene (one picture about 0.4 of the
frame wide, slightly tilted, a hand's slow drift of a few pixels a frame,
normal light, sensor noise of 2 levels, no cover):
  - brightness 0.4, 0.55, 0.7, 1.0 and 1.3 of normal, sensor noise of 3 levels
    (over-exposure clips);
  - pans of 10, 20 and 30 px a frame (back and forth across the view, turning
    over 4 frames at each end) with a motion blur as long as half a frame's
    motion (a 1/60 s exposure);
  - slides of 10, 20 and 30 px a frame: the same motion and blur, but the
    pictures move at their depth over a wall that holds still, as a print
    moved by hand before a still camera (only the pictures blur);
  - moves of 10, 20 and 30 px a frame: the same motion and blur, the camera
    carried along the wall instead of turned, so that the wall shifts in the
    view and the pictures on it slide (everything blurs);
  - twists of 2 and 4 degrees a frame: the camera rolled about its axis,
    back and forth over 15 degrees either way with the same turns, blurred
    over the same exposure;
  - 0, 20 and 40 % of the picture covered by another photograph lying on it
    (a strip from one side, its edge moving slowly);
  - 1, 2 and 5 pictures in view at once.
Each row has --sequences sequences of --frames frames; sequence k of every
row shows the same pictures over the same background with the same drift, so
rows differ only in what they vary. Every picture is whole in view from the
first frame.

For each row and method:
  lock       frames from the picture's first whole view to its first result
             within 5 px (median and worst over the row's pictures; "-" when
             one never locks, counted in "never");
  tracked    the share of in-view frames after the lock with a result within
             5 px;
  median/p95 the corner error (mean distance of the four corners from the
             truth) of every result for a picture in view;
  wrong      results for a picture that is not in the frame, or more than 10 px
             from the truth.
Aims: lock within 6 frames, 95 % tracked, median at most 1 px, 95th percentile
at most 3 px, no wrong result.

    tools/eval/install-eval-deps.sh
    /usr/bin/python3 tools/eval/sequences.py --build build [--work DIR] [--rows NAME,...] [--no-yardsticks]
        [--before PATH] [--sequences N] [--first-seed S] [--jobs N]
--before runs a second lumora-track (another build's) on the same frames, as
the row's "before" method, for a before/after table from one run.
"""

import argparse
import json
import math
import multiprocessing
import os
import random
import subprocess
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realphotos  # noqa: E402

W, H = realphotos.FRAME_W, realphotos.FRAME_H
LOCK_PX = 5.0
WRONG_PX = 10.0
MIN_INLIERS = 12

BASE = dict(brightness=1.0, noise=2.0, pan=0.0, slide=0.0, move=0.0, twist=0.0, cover=0.0, pictures=1)
ROWS = [("bright 0.4", dict(brightness=0.4, noise=3.0)),
        ("bright 0.55", dict(brightness=0.55, noise=3.0)),
        ("bright 0.7", dict(brightness=0.7, noise=3.0)),
        ("bright 1.0", dict(brightness=1.0, noise=3.0)),
        ("bright 1.3", dict(brightness=1.3, noise=3.0)),
        ("pan 10", dict(pan=10.0)),
        ("pan 20", dict(pan=20.0)),
        ("pan 30", dict(pan=30.0)),
        ("slide 10", dict(slide=10.0)),
        ("slide 20", dict(slide=20.0)),
        ("slide 30", dict(slide=30.0)),
        ("move 10", dict(move=10.0)),
        ("move 20", dict(move=20.0)),
        ("move 30", dict(move=30.0)),
        ("twist 2", dict(twist=2.0)),
        ("twist 4", dict(twist=4.0)),
        ("cover 0", dict(cover=0.0)),
        ("cover 20", dict(cover=0.2)),
        ("cover 40", dict(cover=0.4)),
        ("pictures 1", dict(pictures=1)),
        ("pictures 2", dict(pictures=2)),
        ("pictures 5", dict(pictures=5))]


K = np.array([[realphotos.FOCAL, 0, realphotos.CX], [0, realphotos.FOCAL, realphotos.CY], [0, 0, 1.0]])


def camera_turn(dx, dy):
    """The homography of the camera turning about its centre so that the
    middle of the view moves by (dx, dy) pixels: a pan, as a rigid view of
    the scene (a shift of the image would not be one)."""
    yaw, pitch = math.atan2(dx, realphotos.FOCAL), math.atan2(dy, math.hypot(dx, realphotos.FOCAL))
    ry, _ = cv2.Rodrigues(np.array([0.0, yaw, 0.0]))
    rx, _ = cv2.Rodrigues(np.array([-pitch, 0.0, 0.0]))
    return K @ ry @ rx @ np.linalg.inv(K)


def layout(count, chooser):
    """Centres and sizes (share of the frame width) of `count` pictures that
    fit the frame side by side."""
    if count == 1:
        return [((W / 2 + chooser.uniform(-30, 30), H / 2 + chooser.uniform(-20, 20)), 0.4)]
    if count == 2:
        return [((170 + chooser.uniform(-10, 10), 240 + chooser.uniform(-40, 40)), 0.36),
                ((470 + chooser.uniform(-10, 10), 240 + chooser.uniform(-40, 40)), 0.36)]
    cells = [(115, 120), (320, 120), (525, 120), (215, 360), (425, 360)]
    return [((x + chooser.uniform(-8, 8), y + chooser.uniform(-8, 8)), 0.26) for x, y in cells[:count]]


def motion(frames, pan, chooser):
    """The scene's offset in frame pixels for each frame time (and the
    velocity): a slow drift, or a pan back and forth at `pan` px a frame that
    turns over 4 frames at either end of its range."""
    offsets, velocities = [], []
    if pan <= 0:
        ax, ay = chooser.uniform(8, 14), chooser.uniform(5, 10)
        px, py = chooser.uniform(0, 6.28), chooser.uniform(0, 6.28)
        for t in range(frames):
            offsets.append((ax * math.sin(0.11 * t + px), ay * math.sin(0.07 * t + py)))
            velocities.append((ax * 0.11 * math.cos(0.11 * t + px), ay * 0.07 * math.cos(0.07 * t + py)))
        return offsets, velocities
    reach = 150.0
    x, direction, speed = chooser.uniform(-reach / 2, reach / 2), chooser.choice([-1.0, 1.0]), 1.0
    turning = 0
    y0 = chooser.uniform(0, 6.28)
    for t in range(frames):
        # Turn only when moving outwards: after a turn the view is still
        # beyond the reach for a frame, and turning there again would shake
        # it back and forth at one end instead of crossing the view.
        if turning == 0 and abs(x) >= reach and x * direction > 0:
            turning = 4
        if turning > 0:
            speed = math.cos(math.pi * (4 - turning + 0.5) / 4)
            turning -= 1
            if turning == 0:
                direction = -direction
                speed = 1.0
        v = direction * speed * pan
        offsets.append((x, 12 * math.sin(0.1 * t + y0)))
        velocities.append((v, 1.2 * math.cos(0.1 * t + y0)))
        x += v
    return offsets, velocities


# A twist's angle in degrees is its motion's offset over this: the same back
# and forth as a pan, over 15 degrees either way.
TWIST_PX_PER_DEGREE = 10.0


def camera_roll(degrees):
    """The homography of the camera rolling about its axis: the view turns
    about the principal point."""
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    about = np.array([[1.0, 0, realphotos.CX], [0, 1.0, realphotos.CY], [0, 0, 1.0]])
    return about @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]]) @ np.linalg.inv(about)


def roll_blur(frame, degrees, exposure=0.5):
    """The blur of a roll of `degrees` a frame: the frame averaged over the
    turns of its exposure."""
    span = abs(degrees) * exposure
    # About one sample a pixel of travel at the frame's corners.
    steps = int(math.ceil(math.radians(span) * math.hypot(W, H) / 2))
    if steps < 2:
        return frame
    out = np.zeros_like(frame)
    for i in range(steps):
        a = (i / (steps - 1) - 0.5) * span * (1 if degrees >= 0 else -1)
        m = camera_roll(a)[:2]
        out += cv2.warpAffine(frame, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
    return out / steps


def motion_blur(frame, velocity, exposure=0.5):
    vx, vy = velocity[0] * exposure, velocity[1] * exposure
    length = math.hypot(vx, vy)
    if length < 1.0:
        return frame
    size = int(math.ceil(length)) | 1
    size += 2
    kernel = np.zeros((size, size), np.float32)
    c = size // 2
    steps = max(2, int(length * 4))
    for i in range(steps):
        s = i / (steps - 1) - 0.5
        x, y = c + s * vx, c + s * vy
        x0, y0 = int(math.floor(x)), int(math.floor(y))
        fx, fy = x - x0, y - y0
        kernel[y0, x0] += (1 - fx) * (1 - fy)
        kernel[y0, x0 + 1] += fx * (1 - fy)
        kernel[y0 + 1, x0] += (1 - fx) * fy
        kernel[y0 + 1, x0 + 1] += fx * fy
    kernel /= kernel.sum()
    return cv2.filter2D(frame, -1, kernel, borderType=cv2.BORDER_REFLECT)


class Sequence:
    """One generated sequence: its frames' paths and, per frame, each
    picture's corners and whether it is whole in view."""

    def __init__(self, folder, row, params, index, pics, backs, seed):
        self.folder = folder
        self.row = row
        self.params = params
        chooser = random.Random(seed)
        rng = np.random.default_rng(seed)
        frames = params["frames"]
        names = [name for name, _ in pics]
        chosen = chooser.sample(range(len(pics)), params["pictures"])
        self.pictures = [names[i] for i in chosen]
        background = backs[chooser.randrange(len(backs))]
        big = cv2.resize(background, (2 * W + 600, 2 * H + 400), interpolation=cv2.INTER_LINEAR).astype(np.float32)
        cover_source = backs[chooser.randrange(len(backs))]
        placed = []
        for (centre, size), i in zip(layout(params["pictures"], chooser), chosen):
            picture = pics[i][1]
            shape = (picture.shape[1], picture.shape[0], size, chooser.uniform(0.1, 0.3), chooser.uniform(0, math.pi),
                     chooser.uniform(-0.3, 0.3))
            placed.append((names[i], picture, shape, centre,
                           self.cover_of(picture, params["cover"], cover_source, chooser)))
        sliding, moving, twisting = params["slide"] > 0, params["move"] > 0, params["twist"] > 0
        speed = (params["slide"] if sliding else params["move"] if moving else
                 params["twist"] * TWIST_PX_PER_DEGREE if twisting else params["pan"])
        offsets, velocities = motion(frames, speed, chooser)
        self.paths, self.truth = [], []
        for t in range(frames):
            dx, dy = offsets[t]
            # A pan turns the camera over the whole scene; a slide moves the
            # pictures (at their depth) over a wall that stands still; a move
            # carries the camera along the wall, which shifts in the view as
            # the pictures on it slide.
            if sliding:
                shift = np.eye(3)
            elif twisting:
                shift = camera_roll(dx / TWIST_PX_PER_DEGREE)
            elif moving:
                shift = np.array([[1.0, 0, dx], [0, 1.0, dy], [0, 0, 1.0]])
            else:
                shift = camera_turn(dx, dy)
            carried = sliding or moving
            # The background (a wall facing the camera) at twice the frame's
            # resolution, then the pictures.
            supersample = np.array([[2, 0, 0.5], [0, 2, 0.5], [0, 0, 1]])
            wall = np.array([[0.5, 0, -150], [0, 0.5, -100], [0, 0, 1.0]])
            canvas = cv2.warpPerspective(big, supersample @ shift @ wall, (2 * W, 2 * H), flags=cv2.INTER_LINEAR,
                                         borderMode=cv2.BORDER_REFLECT)
            truth = {}
            wall_only = canvas
            for name, picture, shape, centre, cover in placed:
                at = (centre[0] + dx, centre[1] + dy) if carried else centre
                placed_at = realphotos.picture_homography(*shape, at)
                moved = placed_at if carried else shift @ placed_at
                up = supersample @ moved
                source = cover(t) if cover else picture
                warped = cv2.warpPerspective(source, up, (2 * W, 2 * H), flags=cv2.INTER_LINEAR).astype(np.float32)
                mask = cv2.warpPerspective(np.full_like(picture, 255), up, (2 * W, 2 * H),
                                           flags=cv2.INTER_LINEAR).astype(np.float32) / 255.0
                canvas = mask * warped + (1 - mask) * canvas
                corners = realphotos.corners_of(moved, picture.shape[1], picture.shape[0])
                truth[name] = dict(corners=corners.tolist(), whole=realphotos.fits(corners, margin=0),
                                   visible=realphotos.visible_share(corners))
            frame = cv2.GaussianBlur(cv2.resize(canvas, (W, H), interpolation=cv2.INTER_AREA), (0, 0), 0.6)
            if twisting:
                frame = roll_blur(frame, velocities[t][0] / TWIST_PX_PER_DEGREE)
            else:
                frame = motion_blur(frame, velocities[t])
            if sliding:
                # Only the pictures blur: the moving layer over the still wall.
                still = cv2.GaussianBlur(cv2.resize(wall_only, (W, H), interpolation=cv2.INTER_AREA), (0, 0), 0.6)
                alpha = np.zeros((2 * H, 2 * W), np.float32)
                for name, picture, shape, centre, cover in placed:
                    up = supersample @ realphotos.picture_homography(*shape, (centre[0] + dx, centre[1] + dy))
                    alpha = np.maximum(alpha, cv2.warpPerspective(np.full_like(picture, 255), up, (2 * W, 2 * H),
                                                                  flags=cv2.INTER_LINEAR).astype(np.float32) / 255.0)
                alpha = motion_blur(cv2.resize(alpha, (W, H), interpolation=cv2.INTER_AREA), velocities[t])
                frame = alpha * frame + (1 - alpha) * still
            frame = frame * params["brightness"] + rng.normal(0, params["noise"], frame.shape)
            frame = np.clip(np.round(frame), 0, 255).astype(np.uint8)
            path = os.path.join(folder, f"{row.replace(' ', '-')}-{index}-{t:03d}.png")
            cv2.imwrite(path, frame)
            self.paths.append(path)
            self.truth.append(truth)

    @staticmethod
    def cover_of(picture, share, source, chooser):
        """The picture with a strip of another photograph lying over `share`
        of it, from a random side, its edge moving slowly with time."""
        if share <= 0:
            return None
        height, width = picture.shape
        side = chooser.randrange(4)
        patch = cv2.resize(source, (width, height), interpolation=cv2.INTER_AREA)
        phase = chooser.uniform(0, 6.28)

        def covered(t):
            s = share + 0.03 * math.sin(0.08 * t + phase)
            out = picture.copy()
            if side == 0:
                k = int(round(s * width))
                out[:, :k] = patch[:, :k]
            elif side == 1:
                k = int(round(s * width))
                out[:, width - k:] = patch[:, width - k:]
            elif side == 2:
                k = int(round(s * height))
                out[:k, :] = patch[:k, :]
            else:
                k = int(round(s * height))
                out[height - k:, :] = patch[height - k:, :]
            return out
        return covered


def corner_error(found, truth):
    return float(np.mean(np.linalg.norm(np.asarray(found, float) - np.asarray(truth, float), axis=1)))


def plausible(corners):
    """A picture outline a camera can see: a convex quadrilateral of at least
    20 x 20 px whose corners lie within a frame's size of the frame."""
    c = np.asarray(corners, float)
    if not np.all(np.isfinite(c)) or np.any(np.abs(c - [W / 2, H / 2]) > [1.5 * W, 1.5 * H]):
        return False
    crosses = [np.cross(c[(i + 1) % 4] - c[i], c[(i + 2) % 4] - c[(i + 1) % 4]) for i in range(4)]
    convex = all(x > 0 for x in crosses) or all(x < 0 for x in crosses)
    return convex and abs(cv2.contourArea(c.astype(np.float32))) >= 400


class Yardstick:
    """Per-frame homography of every model: ORB-1000 (brute-force Hamming,
    ratio 0.8) or SIFT (FLANN, ratio 0.75), RANSAC at 5 px, at least 12
    inliers, and a plausible outline."""

    def __init__(self, kind, pics):
        if kind == "ORB-1000":
            self.features = cv2.ORB_create(nfeatures=1000)
            self.matcher = cv2.BFMatcher(cv2.NORM_HAMMING)
            self.ratio = 0.8
        else:
            self.features = cv2.SIFT_create()
            self.matcher = None  # FLANN kd-trees, built once per frame
            self.ratio = 0.75
        self.models = []
        for name, picture in pics:
            kp, des = self.features.detectAndCompute(picture, None)
            self.models.append((name, picture.shape, kp, des))

    def frame(self, image):
        kp, des = self.features.detectAndCompute(image, None)
        found = []
        if des is None or len(kp) < 4:
            return found
        # SIFT: one kd-tree over the frame's descriptors serves every model.
        index = None if self.matcher is not None else cv2.flann_Index(np.float32(des), dict(algorithm=1, trees=5))
        for name, shape, mkp, mdes in self.models:
            if mdes is None:
                continue
            if index is None:
                pairs = self.matcher.knnMatch(mdes, des, k=2)
                good = [p[0] for p in pairs if len(p) == 2 and p[0].distance < self.ratio * p[1].distance]
            elif len(des) < 2:
                continue
            else:
                found_at, distances = index.knnSearch(np.float32(mdes), 2, params=dict(checks=50))
                # Squared L2 distances: the ratio applies to their roots.
                good = [cv2.DMatch(q, int(found_at[q][0]), float(np.sqrt(distances[q][0])))
                        for q in range(len(mdes))
                        if np.sqrt(distances[q][0]) < self.ratio * np.sqrt(distances[q][1])]
            if len(good) < MIN_INLIERS:
                continue
            src = np.float32([mkp[m.queryIdx].pt for m in good]).reshape(-1, 1, 2)
            dst = np.float32([kp[m.trainIdx].pt for m in good]).reshape(-1, 1, 2)
            h, mask = cv2.findHomography(src, dst, cv2.RANSAC, 5.0)
            if h is None or int(mask.sum()) < MIN_INLIERS:
                continue
            corners = realphotos.corners_of(h, shape[1], shape[0])
            if plausible(corners):
                found.append(dict(model=name, corners=corners.tolist()))
        return found


def judge(sequences, results):
    """The row's figures from each sequence's per-frame results
    ({model name: corners})."""
    locks, never, tracked, inview, errors, wrong = [], 0, 0, 0, [], 0
    for seq, frames in zip(sequences, results):
        for name in seq.pictures:
            first_whole = next((t for t, truth in enumerate(seq.truth) if truth[name]["whole"]), None)
            if first_whole is None:
                continue
            lock = None
            for t in range(first_whole, len(seq.truth)):
                if frames[t] is None:
                    continue
                got = frames[t].get(name)
                if got is not None and corner_error(got, seq.truth[t][name]["corners"]) <= LOCK_PX:
                    lock = t
                    break
            if lock is None:
                never += 1
                continue
            locks.append(lock - first_whole)
            for t in range(lock, len(seq.truth)):
                if seq.truth[t][name]["visible"] < 0.9 or frames[t] is None:
                    continue
                inview += 1
                got = frames[t].get(name)
                tracked += got is not None and corner_error(got, seq.truth[t][name]["corners"]) <= LOCK_PX
        for t, found in enumerate(frames):
            for name, corners in (found or {}).items():
                truth = seq.truth[t].get(name)
                if truth is None or truth["visible"] <= 0:
                    wrong += 1
                    continue
                e = corner_error(corners, truth["corners"])
                errors.append(e)
                wrong += e > WRONG_PX
    return dict(lock_median=float(np.median(locks)) if locks else None, lock_worst=max(locks) if locks else None,
                never=never, tracked=100.0 * tracked / inview if inview else None,
                median=float(np.median(errors)) if errors else None,
                p95=float(np.percentile(errors, 95)) if errors else None, wrong=wrong, results=len(errors))


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


_CONTEXT = {}


def measure_row(row):
    """One row's figures for every method ({method: judge's figures})."""
    label, params = row
    c = _CONTEXT
    # The yardsticks' RANSAC and kd-trees draw from OpenCV's generator: each
    # row starts it afresh, so that its figures do not depend on the rows
    # measured before it in the same process (nor on --jobs).
    cv2.setRNGSeed(1)
    folder = os.path.join(c["work"], "frames")
    sequences = [Sequence(folder, label, params, k, c["pics"], c["backs"], seed=k + c["first_seed"])
                 for k in range(c["sequences"])]
    per_method = {m: [] for m in c["methods"]}
    for seq in sequences:
        for method, tracker in c["trackers"].items():
            out = subprocess.run([tracker, *c["models"], "--", *seq.paths], check=True, stdout=subprocess.PIPE,
                                 text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
            frames = []
            for line in out.stdout.splitlines():
                record = json.loads(line)
                frames.append({os.path.splitext(os.path.basename(d["model"]))[0]: d["corners"]
                               for d in record["tracked"]})
            per_method[method].append(frames)
        for kind, yardstick in c["yardsticks"].items():
            per_method[kind].append([{d["model"]: d["corners"] for d in
                                      yardstick.frame(cv2.imread(p, cv2.IMREAD_GRAYSCALE))}
                                     if t % c["yardstick_every"] == 0 else None
                                     for t, p in enumerate(seq.paths)])
    return {m: judge(sequences, per_method[m]) for m in c["methods"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--frames", type=int, default=45)
    parser.add_argument("--sequences", type=int, default=4, help="sequences per row")
    parser.add_argument("--jobs", type=int, default=1, help="rows measured at once, each in a process of its own")
    parser.add_argument("--first-seed", type=int, default=1,
                        help="seed of each row's first sequence (another value gives other sequences, held out "
                             "from any tuning on the default ones)")
    parser.add_argument("--rows", default=None, help="comma-separated row names (default: all)")
    parser.add_argument("--skip-train", action="store_true")
    parser.add_argument("--no-yardsticks", action="store_true")
    parser.add_argument("--json", default=None, help="also write the figures here")
    parser.add_argument("--before", default=None, help="another lumora-track to run on the same frames")
    parser.add_argument("--yardstick-every", type=int, default=1,
                        help="run the per-frame yardsticks on every Nth frame only (they keep no state between "
                             "frames; their lock is then the first such frame found)")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    tools = os.path.join(args.build, "tools")
    work = args.work or os.path.join(args.build, "eval-sequences")
    for sub in ("pictures", "models", "frames"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    pics = realphotos.pictures()
    backs = realphotos.backgrounds()
    models = [os.path.join(work, "models", name + ".model") for name, _ in pics]
    if not args.skip_train or not all(os.path.exists(m) for m in models):
        paths = []
        for name, picture in pics:
            path = os.path.join(work, "pictures", name + ".png")
            cv2.imwrite(path, picture)
            paths.append(path)
        negatives = os.path.join(work, "training-negatives")
        os.makedirs(negatives, exist_ok=True)
        for name, image in realphotos.training_negatives():
            cv2.imwrite(os.path.join(negatives, name + ".png"), image)
        subprocess.run([os.path.join(tools, "lumora-train"), "--negatives", negatives, *paths, "-o",
                        os.path.join(work, "models")], check=True, stdout=subprocess.DEVNULL)
    wanted = None if args.rows is None else set(r.strip() for r in args.rows.split(","))
    rows = [(label, dict(BASE, frames=args.frames, **change)) for label, change in ROWS
            if wanted is None or label in wanted]
    trackers = {"lumora": os.path.join(tools, "lumora-track")}
    if args.before:
        trackers = {"before": args.before, **trackers}
    methods = list(trackers) + ([] if args.no_yardsticks else ["ORB-1000", "SIFT"])
    yardsticks = {} if args.no_yardsticks else {k: Yardstick(k, pics) for k in methods[len(trackers):]}
    global _CONTEXT
    _CONTEXT = dict(work=work, pics=pics, backs=backs, models=models, trackers=trackers, methods=methods,
                    yardsticks=yardsticks, sequences=args.sequences, first_seed=args.first_seed,
                    yardstick_every=args.yardstick_every)
    figures = {}
    print(f"{len(rows)} rows x {args.sequences} sequences x {args.frames} frames at 30 fps, 8 trained pictures")
    header = (f"{'row':<12} {'method':<9} {'lock med':>8} {'worst':>6} {'never':>5} {'tracked':>8} "
              f"{'median':>7} {'p95':>7} {'wrong':>6}")
    print(header)
    # Rows share nothing but the trained models: with --jobs each runs in a
    # process of its own (forked, so the yardsticks' trained detectors come
    # along), and the figures are printed in row order all the same.
    pool = multiprocessing.get_context("fork").Pool(args.jobs) if args.jobs > 1 else None
    try:
        measured = pool.imap(measure_row, rows) if pool else map(measure_row, rows)
        for (label, _), row_figures in zip(rows, measured):
            figures[label] = row_figures
            for m, f in row_figures.items():
                print(f"{label:<12} {m:<9} {fmt(f['lock_median'], '.0f'):>8} {fmt(f['lock_worst'], 'd'):>6} "
                      f"{f['never']:>5} {fmt(f['tracked'], '.1f'):>7}% {fmt(f['median'], '.2f'):>7} "
                      f"{fmt(f['p95'], '.2f'):>7} {f['wrong']:>6}", flush=True)
    finally:
        if pool:
            pool.close()
            pool.join()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    start = time.time()
    main()
    print(f"({time.time() - start:.0f} s)")
