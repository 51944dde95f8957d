#!/usr/bin/env python3
"""Every command-line tool against the inputs a user brings: a missing file,
an empty file, a text file named .png, a JPEG, a 1280 x 960 frame, an
unwritable output folder, a missing output folder, a bad option value and
--help. Each row names the tool, the case, the exit code and the words the
tool must print; every row is run and reported, then the failures counted.

    cli_table_test.py BUILD_DIR DEMO_PICTURE
"""

import concurrent.futures
import json
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

from clitable import row_problems

build, picture = sys.argv[1], sys.argv[2]
tools = os.path.join(build, "tools")
fixtures = os.path.join(tools, "testsupport", "lumora_cli_fixtures")
media = os.path.join(build, "mediafixtures")
work = tempfile.mkdtemp(prefix="lumora-cli-")
env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", OPENBLAS_NUM_THREADS="1")


def path(*names):
    return os.path.join(work, *names)


def tool(name):
    return os.path.join(tools, name)


def run(command, timeout=300):
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)


def setup():
    """The inputs every tool is tried with, built here from the bundled picture."""
    for command in (
        [tool("lumora-train"), picture, "-o", path("picture.model")],
        [tool("lumora-train"), "--units-per-pixel", "0.000625", picture, "-o", path("tracking.model")],
        [tool("lumora-render"), "frames", picture, work],
        [fixtures, "jpeg", path("frame1-front.png"), path("frame.jpg"), "1"],
        [fixtures, "jpeg", picture, path("picture.jpg"), "1"],
        [fixtures, "png", path("frame1-front.png"), path("big.png"), "2"],
        [fixtures, "png", picture, path("bigpicture.png"), "4"],
    ):
        result = run(command)
        if result.returncode != 0:
            sys.exit("setup failed: %s\n%s" % (" ".join(command), result.stderr))
    shutil.copy(picture, path("other.png"))
    with open(path("square.pgm"), "wb") as f:
        f.write(b"P5\n64 64\n255\n" + bytes((x * 3 + y * 5) % 256 for y in range(64) for x in range(64)))
    open(path("empty.png"), "wb").close()
    open(path("empty.lgf"), "wb").close()
    with open(path("text.png"), "w") as f:
        f.write("not an image\n")
    # Root writes into a folder whatever its mode; a pseudo file system still refuses.
    if os.getuid() == 0:
        unwritable = "/sys"
    else:
        unwritable = path("readonly")
        os.mkdir(unwritable)
        os.chmod(unwritable, 0o555)
    return unwritable


unwritable = setup()
missing = path("missing.png")
model, tracking = path("picture.model"), path("tracking.model")
scene = os.path.join(tools, "sample.lgf")

# The pose of the picture in frame1-front, for drawing the scene over it.
detected = json.loads(run([tool("lumora-detect"), model, "--", path("frame1-front.png")]).stdout)
front = detected["detections"][0]
pose = ",".join(str(v) for row in front["pose"]["rotation"] for v in row) + "," + ",".join(
    str(v) for v in front["pose"]["translation"])
corners = [str(c) for corner in front["corners"] for c in corner]
big_corners = [str(2 * float(c) + 0.5) for c in corners]
over = ["--pose", pose, "--width", "320"]
video = [os.path.join(media, "rgb.mp4"), os.path.join(media, "alpha.mp4")]


def exists(*names):
    return lambda: os.path.isfile(path(*names))


def corners_near(expected, tolerance):
    """The first detection's corners within the tolerance of the expected ones."""
    def check(output):
        found = json.loads(output.splitlines()[0])["detections"]
        if not found:
            return False
        got = [c for corner in found[0]["corners"] for c in corner]
        return all(abs(g - float(e)) <= tolerance for g, e in zip(got, expected))
    return check


HELP = [r"^usage: ", r"Default", r"Exit status: 0 [^.]* 1 [^.]* 2 for a usage error"]
FRAME_HELP = HELP + [r"PNG, JPEG, BMP, ICO or NetPBM", r"640 x 480", r"focal length"]
# tool, case, command, exit code, patterns of the output (stdout and stderr),
# and optionally a check of a file written or of stdout.
CASES = [
    ("lumora-detect", "missing file", [model, "--", missing], 1,
     [r'"error":"cannot read [^"]*missing.png: no such file"'], None),
    ("lumora-detect", "empty file", [model, "--", path("empty.png")], 1, [r"empty.png: empty file"], None),
    ("lumora-detect", "text file named .png", [model, "--", path("text.png")], 1,
     [r"text.png: not an image \(the formats read are PNG, JPEG, BMP, ICO, NetPBM\)"], None),
    ("lumora-detect", "JPEG", [model, "--", path("frame.jpg")], 0, [r'"corners":\[\['],
     ("stdout", corners_near(corners, 3.0))),
    ("lumora-detect", "1280x960 frame", [model, "--", path("big.png")], 0, [r'"corners":\[\['],
     ("stdout", corners_near(big_corners, 3.0))),
    ("lumora-detect", "frame not 4:3", [model, "--", path("square.pgm")], 1,
     [r"square.pgm: the image is 64 x 64, not 640 x 480 or another 4:3 size"], None),
    ("lumora-detect", "unwritable output folder", ["--draw", unwritable, model, "--", path("frame1-front.png")], 1,
     [r"cannot write into %s: permission denied" % re.escape(unwritable)], ("stdout", lambda out: out == "")),
    ("lumora-detect", "missing output folder", ["--draw", path("new-d", "sub"), model, "--", path("frame.jpg")], 0,
     [r'"ms":'], exists("new-d", "sub", "frame.detected.png")),
    ("lumora-detect", "bad option value", ["--focal", "abc", model, "--", path("frame.jpg")], 2,
     [r"lumora-detect: --focal: 'abc' is not a number"], None),
    ("lumora-detect", "--help", ["--help"], 0, FRAME_HELP + [r"--draw DIR", r"--focal PIXELS", r"--threads N"], None),
    ("lumora-detect", "--threads 3", ["--threads", "3", model, "--", path("frame.jpg")], 0, [r'"corners":\[\['],
     ("stdout", corners_near(corners, 3.0))),
    ("lumora-detect", "--threads 0", ["--threads", "0", model, "--", path("frame.jpg")], 2,
     [r"lumora-detect: --threads: 0 is out of range"], None),
    ("lumora-detect", "--threads 2.5", ["--threads", "2.5", model, "--", path("frame.jpg")], 2,
     [r"lumora-detect: --threads: a whole number of threads is needed"], None),

    ("lumora-track", "missing file", [tracking, "--", missing], 1,
     [r'"error":"cannot read [^"]*missing.png: no such file"'], None),
    ("lumora-track", "empty file", [tracking, "--", path("empty.png")], 1, [r"empty.png: empty file"], None),
    ("lumora-track", "text file named .png", [tracking, "--", path("text.png")], 1, [r"text.png: not an image"], None),
    ("lumora-track", "JPEG", [tracking, "--", path("frame.jpg"), path("frame.jpg")], 0, [r'"tracked":'],
     ("stdout", lambda out: '"error"' not in out and len(out.splitlines()) == 2)),
    ("lumora-track", "1280x960 frame", [tracking, "--", path("big.png"), path("big.png")], 0, [r'"tracked":'],
     ("stdout", lambda out: '"error"' not in out and len(out.splitlines()) == 2)),
    ("lumora-track", "frame of another size than the first", [tracking, "--", picture, path("frame.jpg")], 1,
     [r"the frame is 640 x 480, the sequence's first frame 320 x 240"], None),
    ("lumora-track", "frame not 4:3", [tracking, "--", path("square.pgm")], 1,
     [r"square.pgm: the image is 64 x 64, not 640 x 480 or another 4:3 size"], None),
    ("lumora-track", "unwritable output folder", ["--draw", unwritable, tracking, "--", path("frame.jpg")], 1,
     [r"cannot write into %s: permission denied" % re.escape(unwritable)], ("stdout", lambda out: out == "")),
    ("lumora-track", "missing output folder", ["--draw", path("new-t"), tracking, "--", path("frame.jpg")], 0,
     [r'"tracked":'], exists("new-t", "frame.tracked.png")),
    ("lumora-track", "bad option value", ["--focal", "0", tracking, "--", path("frame.jpg")], 2,
     [r"lumora-track: --focal: 0 is out of range \(it must be between 1 and 1e\+06\)"], None),
    ("lumora-track", "--threads", ["--threads", "2", tracking, "--", path("frame.jpg")], 2,
     [r"lumora-track: --threads: lumora-track detects on its tracker's own detection thread"], None),
    ("lumora-track", "--help", ["--help"], 0, FRAME_HELP + [r"--draw DIR", r"30 frames per second"], None),

    ("lumora-train", "missing file", [missing, "-o", path("m1.model")], 1,
     [r"cannot read [^ ]*missing.png: no such file"], None),
    ("lumora-train", "empty file", [path("empty.png"), "-o", path("m2.model")], 1, [r"empty.png: empty file"], None),
    ("lumora-train", "text file named .png", [path("text.png"), "-o", path("m3.model")], 1,
     [r"text.png: not an image"], None),
    ("lumora-train", "JPEG", [path("picture.jpg"), "-o", path("jpeg.model")], 0, [r"320 x 240 picture"],
     exists("jpeg.model")),
    ("lumora-train", "1280x960 picture", [path("bigpicture.png"), "-o", path("big.model")], 0,
     [r"\(scaled from 1280 x 960\)"], exists("big.model")),
    ("lumora-train", "unwritable output folder", [picture, "-o", os.path.join(unwritable, "x.model")], 1,
     [r"cannot write into %s: permission denied" % re.escape(unwritable)], None),
    ("lumora-train", "missing output folder", [picture, "-o", path("new-m1", "sub", "x.model")], 0,
     [r"x.model: 320 x 240 picture"], exists("new-m1", "sub", "x.model")),
    ("lumora-train", "missing output folder (several pictures)",
     [picture, path("other.png"), "-o", path("new-m", "sub")], 0, [r"2 of 2 pictures trained"],
     exists("new-m", "sub", "other.model")),
    ("lumora-train", "bad option value", ["--units-per-pixel", "-3", picture, "-o", path("m4.model")], 2,
     [r"--units-per-pixel: -3 is out of range"], None),
    ("lumora-train", "--help", ["--help"], 0, HELP + [r"PNG, JPEG, BMP, ICO, NetPBM", r"--kind hip\|osid\|hog",
                                                       r"--negatives DIR", r"64 x 64"], None),

    ("lumora-scene", "missing file", [path("missing.lgf"), "-o", path("s1.png")], 1,
     [r"cannot read [^ ]*missing.lgf: no such file"], None),
    ("lumora-scene", "empty file", [path("empty.lgf"), "-o", path("s2.png")], 1, [r"empty.lgf: empty file"], None),
    ("lumora-scene", "text file named .png", [scene, "-o", path("s3.png"), "--over", path("text.png")] + over, 1,
     [r"text.png: not an image"], None),
    ("lumora-scene", "text file as the scene", [path("text.png"), "-o", path("s4.png")], 1,
     [r"cannot read [^ ]*text.png: not a scene file"], None),
    ("lumora-scene", "JPEG", [scene, "-o", path("s5.png"), "--over", path("frame.jpg")] + over, 0, [], exists("s5.png")),
    ("lumora-scene", "1280x960 frame", [scene, "-o", path("s6.png"), "--over", path("big.png")] + over, 0, [],
     exists("s6.png")),
    ("lumora-scene", "unwritable output folder", [scene, "-o", os.path.join(unwritable, "x.png")], 1,
     [r"cannot write into %s: permission denied" % re.escape(unwritable)], None),
    ("lumora-scene", "missing output folder", [scene, "--size", "64", "-o", path("new-s", "x.png")], 0, [],
     exists("new-s", "x.png")),
    ("lumora-scene", "bad option value", [scene, "-o", path("s7.png"), "--time", "soon"], 2,
     [r"--time: 'soon' is not a number"], None),
    ("lumora-scene", "--help", ["--help"], 0, HELP + [r"--time SECONDS", r"--over IMAGE"], None),

    ("lumora-videooverlay", "missing file", [missing] + corners + video + [path("v1")], 1,
     [r"cannot read [^ ]*missing.png: no such file"], None),
    ("lumora-videooverlay", "empty file", [path("empty.png")] + corners + video + [path("v2")], 1,
     [r"empty.png: empty file"], None),
    ("lumora-videooverlay", "text file named .png", [path("text.png")] + corners + video + [path("v3")], 1,
     [r"text.png: not an image"], None),
    ("lumora-videooverlay", "JPEG", [path("frame.jpg")] + corners + video + [path("v4"), "0.2"], 0,
     [r"overlay frames written"], exists("v4", "overlay-0000.png")),
    ("lumora-videooverlay", "1280x960 frame", [path("big.png")] + big_corners + video + [path("v5"), "0.2"], 0,
     [r"overlay frames written"], exists("v5", "overlay-0000.png")),
    ("lumora-videooverlay", "unwritable output folder", [path("frame.jpg")] + corners + video + [unwritable], 1,
     [r"cannot write into %s: permission denied" % re.escape(unwritable)], None),
    ("lumora-videooverlay", "missing output folder",
     [path("frame.jpg")] + corners + video + [path("new-v", "sub"), "0.2"], 0, [r"overlay frames written"],
     exists("new-v", "sub", "overlay-0000.png")),
    ("lumora-videooverlay", "bad option value", [path("frame.jpg"), "abc"] + corners[1:] + video + [path("v6")], 2,
     [r"X0: 'abc' is not a number"], None),
    ("lumora-videooverlay", "--help", ["--help"], 0, HELP + [r"PNG, JPEG, BMP, ICO or NetPBM", r"SECONDS"], None),
]

failures = 0
# The rows write files of their own: they run side by side, and are reported in order.
with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
    results = list(pool.map(lambda row: run([tool(row[0])] + row[2]), CASES))
for (name, case, arguments, code, patterns, check), result in zip(CASES, results):
    output = result.stdout + result.stderr
    problems = row_problems(result, code, patterns, case)
    if check:
        ok = check[1](result.stdout) if isinstance(check, tuple) else check()
        if not ok:
            problems.append("the check of %s failed" % ("stdout" if isinstance(check, tuple) else "the output"))
    status = "ok" if not problems else "FAILED: " + "; ".join(problems)
    first = next((line for line in output.splitlines() if line.strip()), "")
    print("%-20s %-42s exit %d  %s\n    %s" % (name, case, result.returncode, status, first[:150]))
    failures += bool(problems)


# Outputs and pictures of the hostile-input findings: a model that could
# never be detected, outputs that are not regular files, and writes cut short
# by a full disk (a file-size limit here) on every kind of output.


def png(width, height, row):
    """A grey PNG whose every row is the given bytes."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = zlib.compress((b"\0" + row) * height, 6)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def limited(blocks):
    """Runs the child with files limited to that many 512-byte blocks, as on a full disk."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (blocks * 512, blocks * 512))
    return apply


def unchanged(name, before):
    """The file still holds its old bytes and nothing was left beside it."""
    def check():
        with open(path("outs", name), "rb") as f:
            same = f.read() == before
        return same and not [n for n in os.listdir(path("outs")) if "partial" in n or "check" in n]
    return check


os.mkdir(path("outs"))
with open(path("flat.png"), "wb") as f:
    f.write(png(64, 64, b"\x80" * 64))
with open(path("tall.png"), "wb") as f:
    f.write(png(64, 1000000, bytes(range(0, 256, 4))))
os.mkfifo(path("outs", "fifo.model"))
os.symlink("loop.model", path("outs", "loop.model"))
old = b"an earlier output\n"
for name in ("keep.model", "keep.png", "frame1-front.detected.png", "frame1-front.tracked.png"):
    with open(path("outs", name), "wb") as f:
        f.write(old)
device = None
if os.getuid() == 0:
    device = path("outs", "device.model")
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))

# tool, case, arguments, exit code, patterns, check, child set-up
HOSTILE = [
    ("lumora-train", "flat picture, %s" % kind, ["--kind", kind, path("flat.png"), "-o", path("outs", "f.model")], 1,
     [r"flat.png: the picture gave 0 features, fewer than the \d+ a detection needs"],
     lambda: not os.path.exists(path("outs", "f.model")), None) for kind in ("hip", "osid", "hog")
] + [
    ("lumora-train", "64 x 1000000 picture", ["--kind", "hog", path("tall.png"), "-o", path("outs", "t.model")], 1,
     [r"tall.png: the picture is 64 x 1000000, which the training limit scales to 8 x 125000, smaller than 64 x 64"],
     lambda: not os.path.exists(path("outs", "t.model")), None),
    ("lumora-train", "FIFO as -o", [picture, "-o", path("outs", "fifo.model")], 1,
     [r"fifo.model: not a regular file"], lambda: stat.S_ISFIFO(os.lstat(path("outs", "fifo.model")).st_mode), None),
    ("lumora-train", "symbolic-link loop as -o", [picture, "-o", path("outs", "loop.model")], 1,
     [r"loop.model: a loop of symbolic links"], lambda: os.path.islink(path("outs", "loop.model")), None),
    ("lumora-train", "full disk", [picture, "-o", path("outs", "keep.model")], 1, [r"cannot write .*keep.model"],
     unchanged("keep.model", old), limited(8)),
    ("lumora-scene", "full disk", [scene, "--size", "1024", "-o", path("outs", "keep.png")], 1,
     [r"cannot write .*keep.png"], unchanged("keep.png", old), limited(8)),
    ("lumora-detect", "full disk under --draw", ["--draw", path("outs"), model, "--", path("frame1-front.png")], 1,
     [r'"corners":\[\[.*"draw_error":"cannot write [^"]*frame1-front.detected.png'],
     unchanged("frame1-front.detected.png", old), limited(8)),
    ("lumora-track", "full disk under --draw", ["--draw", path("outs"), tracking, "--", path("frame1-front.png")], 1,
     [r'"tracked":\[.*"draw_error":"cannot write [^"]*frame1-front.tracked.png'],
     unchanged("frame1-front.tracked.png", old), limited(8)),
]
if device:
    HOSTILE.append(("lumora-train", "device node as -o", [picture, "-o", device], 1, [r"device.model: not a regular file"],
                    lambda: stat.S_ISCHR(os.lstat(device).st_mode), None))
else:
    print("lumora-train         device node as -o                          not run: creating a device node needs root")

for name, case, arguments, code, patterns, check, preexec in HOSTILE:
    result = subprocess.run([tool(name)] + arguments, capture_output=True, text=True, env=env, timeout=300,
                            preexec_fn=preexec)
    output = result.stdout + result.stderr
    problems = row_problems(result, code, patterns, case)
    if not check():
        problems.append("the output was changed or left behind")
    status = "ok" if not problems else "FAILED: " + "; ".join(problems)
    first = next((line for line in output.splitlines() if line.strip()), "")
    print("%-20s %-42s exit %d  %s\n    %s" % (name, case, result.returncode, status, first[:150]))
    failures += bool(problems)

if os.getuid() != 0:
    os.chmod(path("readonly"), 0o755)
shutil.rmtree(work, ignore_errors=True)
print("%d cases, %d failed" % (len(CASES) + len(HOSTILE), failures))
sys.exit(1 if failures else 0)
