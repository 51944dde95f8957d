"""Real photographs for the evaluation, and frames that show them.

Pictures and backgrounds come from Debian packages (OpenCV's sample data in
opencv-doc and scikit-image's data folder); tools/eval/install-eval-deps.sh
installs them. A frame is a background photograph with one picture placed in
it by a perspective camera (f = 600 px, as lumora-detect assumes), then lit,
blurred, noised and JPEG-compressed; its ground truth is the picture's four
corners in the frame.
"""

import math
import os
import random

import cv2
import numpy as np

OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data"
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"

# Trained pictures: posters, a product box, photographs.
PICTURES = [
    ("graf", OPENCV_DATA, "graf1.png"),
    ("box", OPENCV_DATA, "box.png"),
    ("baboon", OPENCV_DATA, "baboon.jpg"),
    ("building", OPENCV_DATA, "building.jpg"),
    ("astronaut", SKIMAGE_DATA, "astronaut.png"),
    ("coffee", SKIMAGE_DATA, "coffee.png"),
    ("chelsea", SKIMAGE_DATA, "chelsea.png"),
    ("fruits", OPENCV_DATA, "fruits.jpg"),
]

# Photographs that show none of the pictures.
BACKGROUNDS = [
    (OPENCV_DATA, "home.jpg"),
    (OPENCV_DATA, "aero1.jpg"),
    (OPENCV_DATA, "messi5.jpg"),
    (OPENCV_DATA, "leuvenA.jpg"),
    (OPENCV_DATA, "board.jpg"),
    (OPENCV_DATA, "HappyFish.jpg"),
    (OPENCV_DATA, "orange.jpg"),
    (OPENCV_DATA, "butterfly.jpg"),
    (OPENCV_DATA, "left01.jpg"),
    (OPENCV_DATA, "lena.jpg"),
    (SKIMAGE_DATA, "camera.png"),
    (SKIMAGE_DATA, "grass.png"),
    (SKIMAGE_DATA, "gravel.png"),
    (SKIMAGE_DATA, "brick.png"),
    (SKIMAGE_DATA, "motorcycle_right.png"),
    (SKIMAGE_DATA, "rocket.jpg"),
    (SKIMAGE_DATA, "page.png"),
    (SKIMAGE_DATA, "hubble_deep_field.jpg"),
]

# Photographs the detection thresholds are fitted against (lumora-train
# --negatives): none shows a picture, and none is a background of a frame.
TRAINING_NEGATIVES = [
    (OPENCV_DATA, "apple.jpg"),
    (OPENCV_DATA, "basketball1.png"),
    (OPENCV_DATA, "Blender_Suzanne1.jpg"),
    (OPENCV_DATA, "ela_original.jpg"),
    (OPENCV_DATA, "stuff.jpg"),
    (OPENCV_DATA, "smarties.png"),
    (OPENCV_DATA, "squirrel_cls.jpg"),
    (OPENCV_DATA, "rubberwhale1.png"),
    (OPENCV_DATA, "sudoku.png"),
    (OPENCV_DATA, "pca_test1.jpg"),
    (SKIMAGE_DATA, "retina.jpg"),
    (SKIMAGE_DATA, "coins.png"),
]

FRAME_W, FRAME_H = 640, 480
FOCAL = 600.0
CX, CY = 319.5, 239.5


def load_grey(folder, name):
    image = cv2.imread(os.path.join(folder, name), cv2.IMREAD_GRAYSCALE)
    if image is None:
        raise FileNotFoundError(os.path.join(folder, name))
    return image


def pictures():
    return [(name, load_grey(folder, file)) for name, folder, file in PICTURES]


def training_negatives():
    return [(os.path.splitext(file)[0], load_grey(folder, file)) for folder, file in TRAINING_NEGATIVES]


def backgrounds():
    out = []
    for folder, file in BACKGROUNDS:
        path = os.path.join(folder, file)
        if os.path.exists(path):
            out.append(cv2.resize(load_grey(folder, file), (FRAME_W, FRAME_H), interpolation=cv2.INTER_AREA))
    return out


def picture_homography(width, height, size, tilt, tilt_axis, turn, centre):
    """Picture pixels -> frame pixels for a picture whose width spans `size` of
    the frame width when seen face-on, tilted by `tilt` rad about an in-plane
    axis at angle `tilt_axis`, turned by `turn` in its plane, its centre
    projected near `centre` (frame pixels)."""
    span = size * FRAME_W
    depth = FOCAL * width / span  # picture pixels are world units
    ca, sa = math.cos(tilt_axis), math.sin(tilt_axis)
    axis = np.array([ca, sa, 0.0])
    rot_tilt, _ = cv2.Rodrigues(axis * tilt)
    rot_turn, _ = cv2.Rodrigues(np.array([0.0, 0.0, turn]))
    rotation = rot_tilt @ rot_turn
    centre_ray = np.array([(centre[0] - CX) / FOCAL, (centre[1] - CY) / FOCAL, 1.0])
    translation = centre_ray * depth
    # world point (x, y, 0) with the picture centred on the origin
    shift = np.array([[1, 0, -(width - 1) / 2.0], [0, 1, -(height - 1) / 2.0], [0, 0, 1]])
    k = np.array([[FOCAL, 0, CX], [0, FOCAL, CY], [0, 0, 1]])
    plane = np.column_stack([rotation[:, 0], rotation[:, 1], translation])
    return k @ plane @ shift


def corners_of(h, width, height):
    pts = np.array([[-0.5, -0.5], [width - 0.5, -0.5], [width - 0.5, height - 0.5], [-0.5, height - 0.5]])
    return cv2.perspectiveTransform(pts.reshape(-1, 1, 2).astype(np.float64), h).reshape(-1, 2)


def fits(corners, margin=2):
    return bool(
        np.all(corners[:, 0] >= margin)
        and np.all(corners[:, 0] <= FRAME_W - 1 - margin)
        and np.all(corners[:, 1] >= margin)
        and np.all(corners[:, 1] <= FRAME_H - 1 - margin)
    )


def render(picture, background, h, gain, offset, blur, noise, quality, rng):
    """The frame: the picture warped into the background, supersampled 2 x 2,
    then lighting, blur, noise and JPEG."""
    height, width = picture.shape
    # Pre-filter the picture where it is shrunk much, so the warp does not alias.
    scale = math.sqrt(abs(np.linalg.det(h[:2, :2] / h[2, 2]))) if h[2, 2] != 0 else 1.0
    source = picture
    if scale < 0.5:
        sigma = 0.5 / scale - 0.5
        source = cv2.GaussianBlur(picture, (0, 0), sigma)
    up = np.array([[2, 0, 0.5], [0, 2, 0.5], [0, 0, 1]]) @ h
    big = cv2.warpPerspective(source, up, (2 * FRAME_W, 2 * FRAME_H), flags=cv2.INTER_LINEAR,
                              borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    mask = cv2.warpPerspective(np.full_like(picture, 255), up, (2 * FRAME_W, 2 * FRAME_H),
                               flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    big_background = cv2.resize(background, (2 * FRAME_W, 2 * FRAME_H), interpolation=cv2.INTER_LINEAR)
    alpha = mask.astype(np.float32) / 255.0
    lit = np.clip(big.astype(np.float32) * gain + offset, 0, 255)
    mixed = alpha * lit + (1 - alpha) * big_background.astype(np.float32)
    frame = cv2.resize(mixed, (FRAME_W, FRAME_H), interpolation=cv2.INTER_AREA)
    if blur > 0:
        frame = cv2.GaussianBlur(frame, (0, 0), blur)
    if noise > 0:
        frame = frame + rng.normal(0, noise, frame.shape).astype(np.float32)
    frame = np.clip(np.round(frame), 0, 255).astype(np.uint8)
    ok, jpeg = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
    return cv2.imdecode(jpeg, cv2.IMREAD_GRAYSCALE)


SIZES = [0.3, 0.45, 0.6, 0.75, 0.9]
TILTS = [0.0, 0.3, 0.55, 0.7, 0.85]


def grid(pics, backs, seed=12, per_cell=2):
    """The viewpoint grid: every picture at every size and tilt, `per_cell`
    views each with a random turn, tilt axis, position, background, lighting,
    blur, noise and JPEG quality. Yields (view dict, frame)."""
    rng = np.random.default_rng(seed)
    chooser = random.Random(seed)
    index = 0
    for name, picture in pics:
        height, width = picture.shape
        for size in SIZES:
            for tilt in TILTS:
                for k in range(per_cell):
                    for attempt in range(200):
                        turn = chooser.uniform(-math.pi, math.pi)
                        axis = chooser.uniform(0, math.pi)
                        centre = (CX + chooser.uniform(-60, 60), CY + chooser.uniform(-45, 45))
                        shrink = 1.0 if attempt < 100 else 0.97 ** (attempt - 99)
                        h = picture_homography(width, height, size * shrink, tilt, axis, turn, centre)
                        corners = corners_of(h, width, height)
                        if fits(corners):
                            break
                    else:
                        continue
                    background = backs[chooser.randrange(len(backs))]
                    gain = chooser.uniform(0.6, 1.3)
                    offset = chooser.uniform(-30, 30)
                    blur = chooser.choice([0, 0, 0.6, 1.0, 1.4])
                    noise = chooser.choice([0, 2, 4, 6])
                    quality = chooser.choice([50, 70, 85, 95])
                    frame = render(picture, background, h, gain, offset, blur, noise, quality, rng)
                    view = dict(index=index, picture=name, size=size, tilt=tilt, turn=turn,
                                actual_size=size * shrink, corners=corners.tolist(), gain=gain, blur=blur,
                                noise=noise, quality=quality)
                    index += 1
                    yield view, frame


def negatives(backs, count, seed=99):
    """Frames of backgrounds alone, lit and compressed like the grid's."""
    rng = np.random.default_rng(seed)
    chooser = random.Random(seed)
    for i in range(count):
        b = backs[i % len(backs)]
        if i >= len(backs):
            b = cv2.flip(b, 1)
        frame = np.clip(b.astype(np.float32) * chooser.uniform(0.7, 1.2) + rng.normal(0, 2, b.shape), 0, 255)
        ok, jpeg = cv2.imencode(".jpg", frame.astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 80])
        yield cv2.imdecode(jpeg, cv2.IMREAD_GRAYSCALE)


# The steep-view table: large pictures (0.6 to 1.0 of the frame width when
# seen face-on) tilted by 30 to 60 degrees about in-plane axes of every
# direction, some partly out of the frame, as a user holding the camera close
# and to one side sees a poster.
STEEP_SIZES = [0.6, 0.7, 0.8, 0.9, 1.0]
STEEP_TILTS_DEG = [30, 40, 50, 60]


def visible_share(corners):
    """The share of the picture's outline (its area in the frame plane) that
    lies inside the frame."""
    outline = np.asarray(corners, dtype=np.float32).reshape(-1, 1, 2)
    whole = abs(cv2.contourArea(outline))
    if whole <= 0:
        return 0.0
    frame = np.array([[0, 0], [FRAME_W, 0], [FRAME_W, FRAME_H], [0, FRAME_H]], dtype=np.float32).reshape(-1, 1, 2)
    inside, _ = cv2.intersectConvexConvex(outline, frame)
    return float(inside) / whole


def steep_grid(pics, backs, seed=31, per_cell=2):
    """Every picture at every steep size and tilt, `per_cell` views each with a
    random tilt axis (any direction), turn, position, background and imaging.
    A view keeps at least 80 % of the picture in the frame; where the picture
    cannot fit whole, or in every second view, it may run out of the frame.
    Yields (view dict, frame)."""
    rng = np.random.default_rng(seed)
    chooser = random.Random(seed)
    index = 0
    for name, picture in pics:
        height, width = picture.shape
        for size in STEEP_SIZES:
            for tilt_deg in STEEP_TILTS_DEG:
                tilt = math.radians(tilt_deg)
                for k in range(per_cell):
                    allow_out = k % 2 == 1
                    found = None
                    for attempt in range(400):
                        turn = chooser.uniform(-math.pi, math.pi)
                        axis = chooser.uniform(0, 2 * math.pi)
                        spread = 120 if allow_out or attempt >= 200 else 40
                        centre = (CX + chooser.uniform(-spread, spread), CY + chooser.uniform(-0.75 * spread, 0.75 * spread))
                        h = picture_homography(width, height, size, tilt, axis, turn, centre)
                        corners = corners_of(h, width, height)
                        # The whole picture in front of the camera.
                        if not np.all(np.isfinite(corners)):
                            continue
                        share = visible_share(corners)
                        whole = fits(corners, margin=0)
                        if (whole or (allow_out or attempt >= 200) and share >= 0.8):
                            found = (h, corners, turn, axis, share, whole)
                            break
                    if found is None:
                        continue
                    h, corners, turn, axis, share, whole = found
                    background = backs[chooser.randrange(len(backs))]
                    gain = chooser.uniform(0.7, 1.2)
                    offset = chooser.uniform(-20, 20)
                    blur = chooser.choice([0, 0, 0.6, 1.0])
                    noise = chooser.choice([0, 2, 4])
                    quality = chooser.choice([70, 85, 95])
                    frame = render(picture, background, h, gain, offset, blur, noise, quality, rng)
                    view = dict(index=index, picture=name, size=size, tilt=tilt_deg, turn=turn, axis=axis,
                                corners=corners.tolist(), visible=share, whole=whole)
                    index += 1
                    yield view, frame


def benchmark_pair():
    """The viewpoint benchmark's graffiti pair in 640 x 480 frames: the side
    view (graf3) itself, the face-on picture warped by the benchmark's own
    homography, and that warp shrunk to 0.6; each with the face-on picture's
    corners in the frame. Yields (name, frame, corners)."""
    face_on = load_grey(OPENCV_DATA, "graf1.png")
    side = load_grey(OPENCV_DATA, "graf3.png")
    stored = cv2.FileStorage(os.path.join(OPENCV_DATA, "H1to3p.xml"), cv2.FILE_STORAGE_READ)
    h13 = stored.getFirstTopLevelNode().mat()
    stored.release()
    height, width = face_on.shape
    # 800 x 640 into 640 x 480: scaled by 0.8, the middle 480 rows kept.
    into_frame = np.array([[0.8, 0, 0], [0, 0.8, -16], [0, 0, 1]], dtype=np.float64)
    # Pixel centres: (x + 0.5) * s - 0.5.
    into_frame[0, 2] += 0.5 * 0.8 - 0.5
    into_frame[1, 2] += 0.5 * 0.8 - 0.5
    h = into_frame @ h13
    frame = cv2.warpPerspective(side, into_frame, (FRAME_W, FRAME_H), flags=cv2.INTER_AREA)
    yield "graf3 (photograph)", frame, corners_of(h, width, height)
    warped = cv2.warpPerspective(face_on, h, (FRAME_W, FRAME_H), flags=cv2.INTER_LINEAR)
    yield "graf1 warped by H1to3", warped, corners_of(h, width, height)
    centre = np.array([[1, 0, CX], [0, 1, CY], [0, 0, 1]]) @ np.diag([0.6, 0.6, 1.0]) @ np.array(
        [[1, 0, -CX], [0, 1, -CY], [0, 0, 1]])
    shrunk = centre @ h
    yield "graf1 warped, 0.6 of the size", cv2.warpPerspective(face_on, shrunk, (FRAME_W, FRAME_H),
                                                                 flags=cv2.INTER_LINEAR), corners_of(shrunk, width,
                                                                                                     height)

