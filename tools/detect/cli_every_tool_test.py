#!/usr/bin/env python3
"""Every command-line tool the way a newcomer meets it: --help, a missing
file, a folder given for a file, a file of the wrong kind, an unwritable
output and a usage mistake. Each row names the tool, the case, the exit code
and the words the tool must print (the file and the reason); rows chosen
before running. Every row is run and reported; then the failures are
counted. A usage error must point to --help, --help must write only to
standard output, and a failed run must leave no output folder behind.

    cli_every_tool_test.py BUILD_DIR DEMO_PICTURE
"""

import concurrent.futures
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

from clitable import row_problems

build, picture = sys.argv[1], sys.argv[2]
tools = os.path.join(build, "tools")
source = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="lumora-every-tool-")
env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", OPENBLAS_NUM_THREADS="1", LUMORA_REQUIRE_GL="1")
env.pop("DISPLAY", None)


def path(*names):
    return os.path.join(work, *names)


def tool(name):
    if name.endswith(".py"):
        return [sys.executable, os.path.join(source, name)]
    found = [os.path.join(tools, name), os.path.join(tools, "uigallery", name), os.path.join(tools, "uiassets", name)]
    return [next((p for p in found if os.path.exists(p)), found[0])]


def run(command, timeout=300, preexec=None):
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout, preexec_fn=preexec)


# The inputs: the bundled picture, its models at the tracking scale and at one unit a pixel (the README's first
# training), a text file named as each kind of input, a folder, and an output nothing can be written into.
for command in ([tool("lumora-train")[0], "--units-per-pixel", "0.000625", picture, "-o", path("tracking.model")],
                [tool("lumora-train")[0], picture, "-o", path("unit.model")]):
    result = run(command)
    if result.returncode != 0:
        sys.exit("setup failed: %s\n%s" % (" ".join(command), result.stderr))
for name in ("text.png", "text.model", "text.lgf", "text.jsonl", "text.mp4"):
    with open(path(name), "w") as f:
        f.write("not what the name says\n")
os.mkdir(path("folder"))
os.mkdir(path("new"))  # kept: the rows' output folders are made in it side by side
if os.getuid() == 0:
    unwritable = "/sys/lumora-out"  # root writes into any folder; a pseudo file system still refuses
else:
    os.mkdir(path("readonly"))
    os.chmod(path("readonly"), 0o555)
    unwritable = path("readonly", "out")
missing, folder = path("missing.png"), path("folder")
tracking, unit, text = path("tracking.model"), path("unit.model"), path("text.png")
video = os.path.join(build, "mediafixtures", "demo-video.mp4")
corners = ["100", "100", "300", "100", "300", "250", "100", "250"]
UNWRITABLE = r"cannot write[^\n]*%s[^\n]*: (permission denied|read-only file system|no such folder|" \
             r"the folder [^\n]* is not writable|No such file or directory|Permission denied)" % re.escape(
                 os.path.dirname(unwritable) if os.getuid() == 0 else unwritable)


def new(name):
    """An output folder that must not exist after a failed run."""
    return path("new", name, "out")


HELP = [r"^usage: ", r"Exit status: 0 "]
# tool, case, arguments, exit code, patterns (stdout and stderr); a folder of `new` must not be left behind.
CASES = [
    ("lumora-train", "--help", ["--help"], 0, HELP),
    ("lumora-train", "missing file", [missing, "-o", path("t1.model")], 1, [r"cannot read \S*missing.png: no such file"]),
    ("lumora-train", "folder for a file", [folder, "-o", path("t2.model")], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-train", "wrong kind", [text, "-o", path("t3.model")], 1, [r"text.png: not an image"]),
    ("lumora-train", "unwritable output", [picture, "-o", unwritable + ".model"], 1, [r"cannot write"]),
    ("lumora-train", "usage mistake", ["--kind", "sift", picture, "-o", path("t4.model")], 2, [r"--kind"]),

    ("lumora-detect", "--help", ["--help"], 0, HELP),
    ("lumora-detect", "missing file", [tracking, "--", missing], 1, [r"missing.png: no such file"]),
    ("lumora-detect", "folder for a file", [folder, "--", picture], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-detect", "wrong kind", [path("text.model"), "--", picture], 1, [r"text.model"]),
    ("lumora-detect", "unwritable output", ["--draw", unwritable, tracking, "--", picture], 1, [r"cannot write into"]),
    ("lumora-detect", "usage mistake", ["--focal", "abc", tracking, "--", picture], 2, [r"--focal: 'abc' is not a number"]),

    ("lumora-track", "--help", ["--help"], 0, HELP),
    ("lumora-track", "missing file", [tracking, "--", missing], 1, [r"missing.png: no such file"]),
    ("lumora-track", "folder for a file", [folder, "--", picture], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-track", "wrong kind", [tracking, "--", text], 1, [r"text.png: not an image"]),
    ("lumora-track", "unwritable output", ["--draw", unwritable, tracking, "--", picture], 1, [r"cannot write into"]),
    ("lumora-track", "usage mistake", ["--draw"], 2, [r"--draw needs a value"]),

    ("lumora-render", "--help", ["--help"], 0, HELP),
    ("lumora-render", "missing file", ["frames", missing, new("r1")], 1, [r"missing.png: no such file"]),
    ("lumora-render", "folder for a file", ["frames", folder, new("r2")], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-render", "wrong kind", ["frames", text, new("r3")], 1, [r"text.png: not an image"]),
    ("lumora-render", "unwritable output", ["frames", picture, unwritable], 1, [r"cannot write into"]),
    ("lumora-render", "usage mistake", ["frames", picture, "--help"], 2, [r"OUTDIR: '--help' is an option"]),

    ("lumora-scene", "--help", ["--help"], 0, HELP),
    ("lumora-scene", "missing file", [path("missing.lgf"), "-o", path("s1.png")], 1, [r"missing.lgf: no such file"]),
    ("lumora-scene", "folder for a file", [folder, "-o", path("s2.png")], 1, [r"\S*folder: "]),
    ("lumora-scene", "wrong kind", [path("text.lgf"), "-o", path("s3.png")], 1, [r"text.lgf: not a scene file"]),
    ("lumora-scene", "unwritable output", [os.path.join(tools, "sample.lgf"), "-o", unwritable + ".png"], 1,
     [r"cannot write"]),
    ("lumora-scene", "usage mistake", [os.path.join(tools, "sample.lgf"), "-o", path("s4.png"), "--time", "soon"], 2,
     [r"--time: 'soon' is not a number"]),

    ("lumora-videooverlay", "--help", ["--help"], 0, HELP),
    ("lumora-videooverlay", "missing file", [missing] + corners + [video, "-", new("v1")], 1,
     [r"missing.png: no such file"]),
    ("lumora-videooverlay", "folder for a file", [folder] + corners + [video, "-", new("v2")], 1,
     [r"\S*folder: a folder, not a file"]),
    ("lumora-videooverlay", "wrong kind (a PNG as the video)", [picture] + corners + [picture, "-", new("v3")], 1,
     [r"demo-picture.png"]),
    ("lumora-videooverlay", "unwritable output", [picture] + corners + [video, "-", unwritable], 1,
     [r"cannot write into"]),
    ("lumora-videooverlay", "usage mistake (an option as OUTDIR)", [picture] + corners + [video, "-", "--help"], 2,
     [r"OUTDIR: '--help' is an option"]),

    ("lumora-overlay", "--help", ["--help"], 0, HELP + [r"1 image, 2 video"]),
    ("lumora-overlay", "missing file", [path("missing.jsonl"), "1", folder, "x", new("o1")], 1,
     [r"cannot read \S*missing.jsonl: no such file"]),
    ("lumora-overlay", "folder for a file", [folder, "1", folder, "x", new("o2")], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-overlay", "wrong kind", [path("text.jsonl"), "1", folder, "x", new("o3")], 1,
     [r"cannot read \S*text.jsonl: no detection with a pose"]),
    ("lumora-overlay", "unwritable output", [path("detections.jsonl"), "1", path("data"), "image", unwritable], 1,
     [r"cannot write into"]),
    ("lumora-overlay", "usage mistake", [path("detections.jsonl"), "99", folder, "x", new("o4")], 2,
     [r"TYPE: 99 is not an overlay type \(the types are 1 image, 2 video"]),

    ("lumora-coretrack", "--help", ["--help"], 0, HELP),
    ("lumora-coretrack", "missing file", [missing, tracking, video, new("c1")], 1, [r"missing.png: no such file"]),
    ("lumora-coretrack", "folder for a file", [picture, folder, video, new("c2")], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-coretrack", "wrong kind (a model at another scale)", [picture, unit, video, new("c3")], 1,
     [r"cannot use \S*unit.model: the model is 320 units wide .* train it with --units-per-pixel 0.000625"]),
    ("lumora-coretrack", "unwritable output", [picture, tracking, video, unwritable], 1, [r"cannot write into"]),
    ("lumora-coretrack", "usage mistake", [picture, tracking, video], 2, [r"expected PICTURE MODEL VIDEO OUTDIR"]),

    ("lumora-endtoend", "--help", ["--help"], 0, HELP),
    ("lumora-endtoend", "missing file", [missing, tracking, new("e1")], 1, [r"cannot read \S*missing.png: no such file"]),
    ("lumora-endtoend", "folder for a file", [picture, folder, new("e2")], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-endtoend", "wrong kind (a model at another scale)", [picture, unit, new("e3")], 1,
     [r"cannot use \S*unit.model: the model is 320 units wide .* train it with --units-per-pixel 0.000625"]),
    ("lumora-endtoend", "wrong kind (text as the model)", [picture, path("text.model"), new("e4")], 1,
     [r"cannot read \S*text.model: not a model file"]),
    ("lumora-endtoend", "unwritable output", [picture, tracking, unwritable], 1, [r"cannot write into"]),
    ("lumora-endtoend", "usage mistake", [picture, tracking, new("e5"), "--seconds", "abc"], 2,
     [r"--seconds: 'abc' is not a number"]),

    ("lumora-contentd", "--help", ["--help"], 0, HELP),
    ("lumora-contentd", "missing file", ["--seed", "none", "--video", path("missing.mp4")], 1,
     [r"cannot read \S*missing.mp4: no such file"]),
    ("lumora-contentd", "folder for a file", ["--seed", "none", "--video", folder], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-contentd", "wrong kind", ["--seed", "none", "--video", picture], 1,
     [r"demo-picture.png: not an MP4 video"]),
    ("lumora-contentd", "unwritable output", ["--seed", "none", "--out", unwritable], 1, [r"cannot write into"]),
    ("lumora-contentd", "usage mistake", ["--seed", "bogus"], 2, [r"--seed: 'bogus' is not a seed \(the seeds are demo"]),

    ("lumora-ui-gallery", "--help", ["--help"], 0, HELP),
    ("lumora-ui-gallery", "folder for a file", ["--png", folder], 1, [r"\S*folder: a folder, not a file"]),
    ("lumora-ui-gallery", "unwritable output", ["--png", unwritable + ".png"], 1, [r"cannot write"]),
    ("lumora-ui-gallery", "usage mistake", ["--png"], 2, [r"--png needs a value"]),

    ("lumora-mediafix", "--help", ["--help"], 0, HELP),
    ("lumora-mediafix", "folder for a file (a file for the folder)", [text], 1, [r"cannot write into \S*text.png: not a folder"]),
    ("lumora-mediafix", "unwritable output", [unwritable], 1, [r"cannot write into"]),
    ("lumora-mediafix", "usage mistake (an option as the folder)", ["--out"], 2, [r"unknown option --out"]),

    ("lumora-uiassets", "--help", ["--help"], 0, HELP),
    ("lumora-uiassets", "usage mistake", [], 2, [r"expected one argument, DIR"]),

    ("tracklatency.py", "--help", ["--help"], 0, [r"^usage: ", r"Exit status: 0"]),
    ("tracklatency.py", "missing file", [build, missing], 1, [r"cannot read \S*missing.png: no such file"]),
    ("tracklatency.py", "usage mistake", [build, picture, "--check", "soon"], 2, [r"--check: 'soon' is not"]),
]
print("Not applicable: lumora-ui-gallery and lumora-mediafix read no input file (no missing file or wrong kind); "
      "lumora-uiassets runs at build time (only --help and a usage mistake); tracklatency.py writes only a "
      "temporary folder of its own.")

# The detections and the image overlay's data folder the overlay rows read.
frames = run([tool("lumora-render")[0], "frames", picture, path("frames")])
detections = run([tool("lumora-detect")[0], path("unit.model"), "--", path("frames", "frame1-front.png")])
with open(path("detections.jsonl"), "w") as f:
    f.write(detections.stdout)
os.mkdir(path("data"))
shutil.copy(picture, path("data", "image"))

failures = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
    results = list(pool.map(lambda row: run(tool(row[0]) + row[2]), CASES))
for (name, case, arguments, code, patterns), result in zip(CASES, results):
    output = result.stdout + result.stderr
    problems = row_problems(result, code, patterns, case)
    if code != 0 and "Traceback" in output:
        problems.append("a Python traceback")
    left = [a for a in arguments if a.startswith(path("new")) and os.path.exists(os.path.dirname(a))]
    if left:
        problems.append("a failed run left %s behind" % os.path.dirname(left[0]))
    if os.path.exists(path("--help")) or os.path.exists("--help"):
        problems.append("a folder named --help was made")
    status = "ok" if not problems else "FAILED: " + "; ".join(problems)
    message = next((line for line in ((result.stderr + result.stdout) if code else result.stdout).splitlines()
                    if line.strip()), "")
    print("%-20s %-42s exit %d  %s\n    %s" % (name, case, result.returncode, status, message[:160]))
    failures += bool(problems)


# lumora-mediafix on a full disk (a file-size limit here): the fixtures written before keep their old bytes and no
# partial file is left beside them.
def limited():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))


os.mkdir(path("media"))
old = b"an earlier fixture\n"
for name in ("rgb.mp4", "alpha.mp4"):
    with open(path("media", name), "wb") as f:
        f.write(old)
result = run(tool("lumora-mediafix") + [path("media")], preexec=limited)
problems = []
if result.returncode != 1:
    problems.append("exit %d, expected 1" % result.returncode)
if not re.search(r"cannot write \S*rgb.mp4", result.stderr):
    problems.append("no message naming rgb.mp4")
if open(path("media", "rgb.mp4"), "rb").read() != old:
    problems.append("rgb.mp4 was changed")
partial = [n for n in os.listdir(path("media")) if "partial" in n]
if partial:
    problems.append("partial files left: %s" % ", ".join(partial))
print("%-20s %-42s exit %d  %s\n    %s" % ("lumora-mediafix", "full disk", result.returncode,
                                           "ok" if not problems else "FAILED: " + "; ".join(problems),
                                           (result.stderr.strip().splitlines() or [""])[0][:160]))
failures += bool(problems)

if os.getuid() != 0:
    os.chmod(path("readonly"), 0o755)
shutil.rmtree(work, ignore_errors=True)
print("%d cases, %d failed" % (len(CASES) + 1, failures))
sys.exit(1 if failures else 0)
