#!/usr/bin/env python3
"""Holds the libraries to one dependency order.

Every folder with a CMakeLists.txt is one library. LIBRARY_ORDER lists them
lowest first; a library may include headers only from itself and from the
libraries listed before it. Nothing outside tools/ may include from tools/,
and only tools may include test support.
Tests (*_test.cpp), test support (testsupport/ folders), fuzz targets
(fuzz/ folders) and benchmarks (bench/ folders) may include from anywhere:
they sit on top of everything they exercise.

Prints each offending include as FILE:LINE and exits with status 1.

    python3 scripts/check-layers.py [--root DIR]
"""

import argparse
import os
import re
import sys

# Lowest first. Keep this table and the one in README.md in step.
LIBRARY_ORDER = [
    # platform stand-ins: the headless OpenGL ES context and its GL thread
    "platform/gl",
    # the platform's sound output: OpenAL Soft on the default device or a loopback device
    "platform/audio",
    # images
    "vision/imageprocess",
    "vision/imagelibs",
    # engine services: assertions, logging, threads, files
    "vision/visualtracking/common",
    # numerics
    "vision/numerics",
    # OpenGL ES wrappers, built-in shaders, MD5
    "vision/graphics/render",
    # engine base types and interfaces
    "vision/visualtracking/types",
    # feature detection
    "vision/visualtracking/features",
    # geometry: solvers, refits, pose refinement, RANSAC
    "vision/visualtracking/geometry",
    # trigger geometry: edges, lines, rectangle location
    "vision/visualtracking/locaterect",
    # verification of detections
    "vision/visualtracking/verification",
    # trained-model records
    "vision/visualtracking/matching/records",
    # GPU image tasks: rectification and deskewing on the GL thread
    "vision/visualtracking/building",
    # recognition
    "vision/visualtracking/matching",
    # the histogram-feature database, its index series and matcher
    "vision/visualtracking/flanndatabase",
    # the model side of detection: factory, model database, frame-batching detectors, model detector
    "vision/visualtracking/visualtrackingmodel",
    # SLAM map structures: key frames, key-point octree, patch correlation
    "vision/visualtracking/slam",
    # pose and model tracking
    "vision/visualtracking/posetracker",
    # the visual tracker runtime: detection thread, frame selection, tracking instances
    "vision/visualtracking/tracker",
    # the platform's stand-ins for the phone's foundation services (depends on no engine library)
    "platform/foundation",
    # the capture session: a V4L2 camera or a looping video file as the camera, a WAV file as the microphone
    "platform/media",
    # the screens' toolkit on GTK 4: views, controls, windows, alerts
    "platform/ui",
    # product core: graphics (shader cache, scene files, the model renderer)
    "core/graphics",
    # product core: augmentation events and calls to action, the Base64 coder
    "core/augmentations/base64",
    "core/augmentations/event",
    # product core: media decoding, decode threads and the OpenAL player
    "core/augmentations/media",
    # product core: the augmentations
    "core/augmentations",
    # product core: stored content records, content stores and downloads
    "core/lumora/worldmodel/records",
    "core/lumora/worldmodel",
    # product core: link anchor geometry and the metadata provider of the augmentations
    "core/lumora/tracker",
    # product core: slots, active augmentation lists, the augmentation store, tracker events
    "core/lumora/drawing",
    # product core: the core tracker
    "core/lumora/coretracker",
    # the utility library: exception context, identifiers, cross-thread calls, codecs, ciphers, addresses, XML
    "Kit/shared/QXUtilityFW",
    # the SQLite connection, its statements and typed values
    "Kit/shared/QXSQLiteFW",
    # the kit's models, settings and keychain; the local database
    "Kit/shared/LMTracker/Models",
    "Kit/shared/LMTracker/DataManagement/Services/Database",
    # the content-service client: calls, requests, trust, re-login, replies, credentials, URL cache
    "Kit/shared/LMTracker/DataManagement/Services/HTTP",
    # the data manager: operations on its queues, the action framework, the manager with its resources and services
    "Kit/shared/LMTracker/DataManagement/Operations",
    "Kit/shared/LMTracker/DataManagement/Actions",
    "Kit/shared/LMTracker/DataManagement/Manager",
    # the data actions, by topic
    "Kit/shared/LMTracker/DataManagement/Actions/Channels",
    "Kit/shared/LMTracker/DataManagement/Actions/Happenings",
    "Kit/shared/LMTracker/DataManagement/Actions/Content",
    "Kit/shared/LMTracker/Tracker",
    # the tracker bridge's views: GL views on a display link, native views, the tracking view
    "Kit/shared/LMTracker/Views",
    # TCP messaging: frames, codec, identities, connections, listener, server, client
    "Kit/shared/QXNetworkFW/Classes/TCP",
    # the push provider: the sender to the push gateways
    "Kit/shared/QXNetworkFW/Classes/APN",
    # the kit's toolkit: style, buttons, feedback views, small views, drawing utilities
    "Kit/LumoraKit/Controls",
    # the kit's tab controller: content area, tab bar, cross-fade and swipe switches
    "Kit/LumoraKit/QXShared/TabController",
    # shared links and the kit's URL scheme: share-link coder, URL handler, mailto and sms coder
    "Kit/LumoraKit/Controllers/Links",
    # the camera screen's small views: scanning animation, download marks, grid pop-up
    "Kit/LumoraKit/Controllers/CameraViews",
    # the capture object: the shared camera and microphone, still images, preview lending, the audio watchdog
    "Kit/LumoraKit/Controllers/Capture",
    # hint bubbles, the kit's window, the hint manager and user guide pages
    "Kit/LumoraKit/Controllers/Hints",
    # the camera screens' controller: service, tracking state, frames to the tracker, events, views and gestures
    "Kit/LumoraKit/Controllers/Camera",
    # the in-app browser, the mail and message composers, the kit's link services for the camera screen
    "Kit/LumoraKit/Controllers/Web",
    # social-network sharing: the feed post through the SDK, the web share page, the share-text composer
    "Kit/LumoraKit/Controllers/Social",
    # the user's own overlays: the image picker presenter and the screen that uploads a picked picture or video
    "Kit/LumoraKit/Controllers/OwnOverlays",
    # the account flows and the log-in screen
    "Kit/LumoraKit/Controllers/Login",
    # sharing: the share utility and its transports, the channel share utility, the Twitter account manager
    "Kit/LumoraKit/Controllers/Share",
    # the user's channels: making a channel, moving a nimbo
    "Kit/LumoraKit/Controllers/Channels",
    # the screenshot screen: upload with its tracking context, share of the link, the watermarked album copy
    "Kit/LumoraKit/Controllers/Screenshot",
    # the camera screen proper: controls by feature bits, torch, close, tracking menu, like, screenshot flash, hints
    "Kit/LumoraKit/Controllers/Tracking",
    # the create flow's steps: the image cropper, the trigger capture, placement and details, the flow's record
    "Kit/LumoraKit/Controllers/AddNimbo",
    # the first-time guide: pager, picture pages, log-in page
    "Kit/LumoraKit/Controllers/Guide",
    # the overlay library, the create flow's first step, with its live preview panel and the user's own overlays
    "Kit/LumoraKit/Controllers/Create",
    # the organizer tabs and the content screens: the channel page with its header, grid and map mode
    "Kit/LumoraKit/Controllers/Content",
    # the root of the kit's screens: splash or guide, guest, camera screen, log-in, tabs, notices
    "Kit/LumoraKit/Controllers/Root",
    # the audio (TV) mode: its screen, the audio-only service over the tracker, the speech bubble and image button
    "Kit/LumoraKit/Controllers/TV",
    # the kit's public view controller: the launch, the data manager opened, the root presented, the host's API
    "Kit/LumoraKit/Kernel",
    # the host application: delegate, splash controller, rating policy
    "app",
    # tools
    "tools/mediafixtures",
    "tools/modelbuilder",
    "tools/detect",
    "tools/videooverlay",
    "tools/scene",
    "tools/overlay",
    "tools/coretrack",
    "tools/uiassets",
    "tools/camerademo",
    "tools/uigallery",
    "tools/contentservice",
    "tools/endtoend",
    "tools/lumoraapp",
]

# Folders whose sources may include from anywhere (never part of a product).
EXEMPT_FOLDER_NAMES = {"testsupport", "bench", "fuzz", "testdata"}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIPPED_TOP_FOLDERS = {".git", ".cache"}


def is_exempt_source(relpath):
    parts = relpath.split("/")
    if parts[-1].endswith(("_test.cpp", "_test.cc")):
        return True
    return any(part in EXEMPT_FOLDER_NAMES for part in parts[:-1])


def library_folders(root):
    folders = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            dirnames[:] = [d for d in dirnames if d not in SKIPPED_TOP_FOLDERS and not d.startswith("build")]
            continue
        if "CMakeLists.txt" in filenames:
            folders.add(rel.replace(os.sep, "/"))
    return folders


def owning_library(relpath, folders):
    """The nearest enclosing folder that is a library, or None."""
    parts = relpath.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in folders:
            return candidate
        parts.pop()
    return None


def documented_orders(root):
    """The folder orders written in the root CMakeLists.txt comment and in
    README.md's folder table, so that the three tables stay in step."""
    orders = {}
    cmake = os.path.join(root, "CMakeLists.txt")
    if os.path.isfile(cmake):
        with open(cmake, encoding="utf-8") as handle:
            orders["CMakeLists.txt"] = [m.group(1) for m in re.finditer(r"^#\s+([A-Za-z][\w/]*/[\w/]+|app)\s", handle.read(), re.M)]
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        with open(readme, encoding="utf-8") as handle:
            rows = [m.group(1) for m in re.finditer(r"^\| (`[^|]+) \|", handle.read(), re.M)]
        orders["README.md"] = [name for row in rows for name in re.findall(r"`([A-Za-z][\w/]*/[\w/]+|app)`", row)]
    return orders


def check(root):
    folders = library_folders(root)
    rank = {folder: i for i, folder in enumerate(LIBRARY_ORDER)}
    problems = []

    for document, order in documented_orders(root).items():
        if order and order != LIBRARY_ORDER:
            problems.append(f"{document}:1: its table of libraries does not list LIBRARY_ORDER of "
                            f"scripts/check-layers.py in the same order")

    for folder in sorted(folders):
        if folder not in rank and not set(folder.split("/")) & EXEMPT_FOLDER_NAMES:
            problems.append(f"{folder}/CMakeLists.txt:1: library folder is not in the library order "
                            f"(add it to LIBRARY_ORDER in scripts/check-layers.py)")

    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in SKIPPED_TOP_FOLDERS and not d.startswith("build")]
            continue
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            relpath = f"{rel_dir}/{name}"
            if is_exempt_source(relpath):
                continue
            source_library = owning_library(relpath, folders)
            if source_library is None or source_library not in rank:
                continue
            with open(os.path.join(root, relpath), encoding="utf-8", errors="replace") as handle:
                for line_number, line in enumerate(handle, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    if not os.path.isfile(os.path.join(root, included)):
                        continue  # a system, generated or relative header
                    target_library = owning_library(included, folders)
                    where = f"{relpath}:{line_number}"
                    if included.startswith("tools/") and not source_library.startswith("tools/"):
                        problems.append(f"{where}: includes {included} from tools/")
                    elif is_exempt_source(included):
                        if not source_library.startswith("tools/"):
                            problems.append(f"{where}: includes test support {included}")
                    elif target_library is None or target_library == source_library:
                        continue
                    elif target_library not in rank:
                        problems.append(f"{where}: includes {included} from {target_library}, "
                                        f"which is not in the library order")
                    elif rank[target_library] > rank[source_library]:
                        problems.append(f"{where}: {source_library} includes {included} from "
                                        f"{target_library}, which sits above it")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} include(s) break the library order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
