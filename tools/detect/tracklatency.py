#!/usr/bin/env python3
"""How many frames lumora-track needs: renders the demo's sequence (the
picture comes into view) and one with the picture in view from the first
frame, tracks both, and compares with the renderer's truth.

For each sequence it prints the first frame in which the picture is whole in
view, the first tracked frame and the frames between them (the entry
latency); the last frame showing any of the picture, the last frame with an
outline and the frames between (the exit latency); and every frame with an
outline where none of the picture is in view. With --check it fails when the
entry latency exceeds the limit, an outline is drawn where the picture is not
in view, or one is drawn a quarter of the picture's width or more from it.

    tracklatency.py BUILD_DIR PICTURE [--check enter=N,inview=M]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile



def entry_limits(text):
    """enter=N,inview=M: the largest entry latency allowed per sequence."""
    try:
        limits = dict((kind, int(frames)) for kind, frames in (item.split("=") for item in text.split(",")))
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not KIND=FRAMES[,KIND=FRAMES]" % text)
    unknown = set(limits) - {"enter", "inview"}
    if unknown:
        raise argparse.ArgumentTypeError("unknown sequence %s (the sequences are enter and inview)" % ", ".join(unknown))
    return limits


parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="Exit status: 0 when every check held, 1 when one failed or a tool failed, "
                                        "2 for a usage error.")
parser.add_argument("build", metavar="BUILD_DIR", help="the build folder holding tools/lumora-train and the others")
parser.add_argument("picture", metavar="PICTURE", help="the picture to track (PNG, JPEG, BMP, ICO or NetPBM)")
parser.add_argument("--check", metavar="enter=N,inview=M", type=entry_limits,
                    help="fail when a sequence's entry latency exceeds its limit in frames, or an outline is drawn "
                         "where the picture is not in view")
arguments = parser.parse_args()
build, picture, limits = arguments.build, arguments.picture, arguments.check
for tool_name in ("lumora-train", "lumora-render", "lumora-track"):
    if not os.access(os.path.join(build, "tools", tool_name), os.X_OK):
        parser.exit(1, "tracklatency.py: %s: no %s there (build it first)\n" % (build, tool_name))
if not os.path.isfile(picture):
    parser.exit(1, "tracklatency.py: cannot read %s: no such file\n" % picture)
tools = os.path.join(build, "tools")
env = dict(os.environ, OPENBLAS_NUM_THREADS="1")


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout


work = tempfile.mkdtemp(prefix="lumora-latency-")
model = os.path.join(work, "tracking.model")
run([os.path.join(tools, "lumora-train"), "--units-per-pixel", "0.000625", picture, "-o", model])
failures = []
for kind in ("enter", "inview"):
    folder = os.path.join(work, kind)
    os.mkdir(folder)
    run([os.path.join(tools, "lumora-render"), "sequence", picture, folder, "0.000625", kind])
    truth = [json.loads(line) for line in open(os.path.join(folder, "truth.jsonl"))]
    frames = [os.path.join(folder, t["image"]) for t in truth]
    lines = [json.loads(line) for line in run([os.path.join(tools, "lumora-track"), model, "--"] + frames).splitlines()]
    tracked = [bool(line["tracked"]) for line in lines]
    in_view = [t["in_view"] for t in truth]
    visible = [t["visible"] for t in truth]
    first_in_view = in_view.index(True)
    first_tracked = tracked.index(True) if any(tracked) else None
    last_visible = len(visible) - 1 - visible[::-1].index(True)
    last_tracked = len(tracked) - 1 - tracked[::-1].index(True) if any(tracked) else None
    stale = [i for i in range(len(truth)) if tracked[i] and not visible[i]]
    lost = [i for i in range(first_in_view, len(truth)) if in_view[i] and not tracked[i]]
    entry = None if first_tracked is None else first_tracked - first_in_view
    last_in_view = len(in_view) - 1 - in_view[::-1].index(True)

    def error(i):
        got = lines[i]["tracked"][0]["corners"]
        return max(abs(g - t) for p, q in zip(got, truth[i]["corners"]) for g, t in zip(p, q))
    leaving = ", ".join("%d: %.0f px" % (i, error(i)) for i in range(last_in_view + 1, len(truth)) if tracked[i])
    # An outline a quarter of the picture's width from it, as the picture leaves, is
    # a stale or wrong one (a pose repeated from an earlier frame).
    width = max(abs(truth[i]["corners"][1][0] - truth[i]["corners"][0][0]) for i in range(len(truth)) if in_view[i])
    astray = [i for i in range(len(truth)) if tracked[i] and visible[i] and error(i) > width / 4]
    print("%-7s whole in view from frame %d, first tracked %s: entry latency %s frames; "
          "last visible %d, last outline %s: exit latency %s frames; outlines with nothing in view: %s; "
          "untracked frames while whole in view after the first: %s; last whole in view %d, outline errors after it: %s" %
          (kind, first_in_view, first_tracked, entry, last_visible, last_tracked,
           None if last_tracked is None else last_tracked - last_visible, stale or "none", lost or "none",
           last_in_view, leaving or "none"))
    if limits is not None:
        limit = limits[kind]
        if entry is None or entry > limit:
            failures.append("%s: entry latency %s frames, more than %d" % (kind, entry, limit))
        if stale:
            failures.append("%s: outlines on frames %s, where the picture is not in view" % (kind, stale))
        if astray:
            failures.append("%s: outlines on frames %s, a quarter of the picture's width or more from it" %
                            (kind, astray))
subprocess.run(["rm", "-rf", work])
for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
