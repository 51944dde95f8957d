// lumora-coretrack PICTURE MODEL VIDEO OUTDIR [--check]: the product's main job end to end, headless. A rendered
// 4 s sequence of PICTURE (640 x 480 NV12 frames at 30 a second, its true pose known) goes through the visual
// tracker (MODEL, trained at 0.000625 units a pixel) into the core tracker, whose stored nimbo plays VIDEO over the
// picture; the video's archive arrives through the download manager from a stand-in content service. Writes
// OUTDIR/frame-NNN.png (the view as drawn: camera background and overlay) and OUTDIR/report.json (events, placeholder
// timing, corner and background figures per frame), and prints the figures. With --check, exits 1 when a figure
// falls short (events out of order, placeholder longer than 1 s of media, a corner more than 3 px off or a median
// above 1.5 px, background more than 2 levels off).
#include "tools/coretrack/coretrackrun.h"
#include "tools/modelbuilder/toolfiles.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

void printHelp() {
    std::printf(
        "usage: lumora-coretrack PICTURE MODEL VIDEO OUTDIR [--check]\n"
        "\n"
        "The product's main job end to end, headless. A rendered 4 s sequence of PICTURE (PNG, JPEG, BMP, ICO\n"
        "or NetPBM; 640 x 480 NV12 frames at 30 a second, fed on a capture thread) goes through the visual\n"
        "tracker with MODEL, trained by lumora-train --units-per-pixel 0.000625 (a print 0.2 units wide), into\n"
        "the core tracker. The picture's stored nimbo plays VIDEO (an MP4 such as build/mediafixtures/rgb.mp4),\n"
        "whose archive arrives through the download manager from a stand-in content service, over the picture.\n"
        "Writes OUTDIR/frame-NNN.png (the view as drawn: camera background and video) and OUTDIR/report.json\n"
        "(events, placeholder time, corner and background figures per frame; OUTDIR is created when missing),\n"
        "and prints the figures, with a problem line for each that falls short.\n"
        "  --check   exit 1 when a figure falls short (events out of order, a placeholder longer than 1 s of\n"
        "            media, a video corner more than 3 px off or a median above 1.5 px, the background more\n"
        "            than 2 levels off).\n"
        "  --help    this text.\n"
        "\n"
        "Exit status: 0 when the run went through (and, with --check, every figure held), 1 when an input\n"
        "could not be read, an output not written or a figure fell short, 2 for a usage error.\n");
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::tools;
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    bool check = false;
    CoreTrackJob job;
    try {
        std::vector<std::string> positional;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--check")
                check = true;
            else if (!arg.empty() && arg[0] == '-')
                throw UsageError("unknown option " + arg);
            else
                positional.push_back(arg);
        }
        if (positional.size() != 4)
            throw UsageError("expected PICTURE MODEL VIDEO OUTDIR, got " + std::to_string(positional.size()) +
                             " argument" + (positional.size() == 1 ? "" : "s"));
        job.picturePng = positional[0];
        job.modelFile = positional[1];
        job.videoFile = positional[2];
        job.outputDirectory = positional[3];
    } catch (const UsageError& e) {
        return reportUsageError("lumora-coretrack", e.what());
    }
    try {
        RunOutputFolder output(job.outputDirectory);
        const CoreTrackReport report = runCoreTrack(job);
        output.keep();
        std::printf("frames: %d, first tracked: %d, data arrived: %d, first video picture: %d (%.3f s of media after "
                    "the data)\n",
                    report.frames, report.firstTrackedFrame, report.dataArrivedFrame, report.firstVideoFrame,
                    report.placeholderMediaSeconds);
        std::printf("video corners against the true pose in %d frames: median %.2f px, largest %.2f px\n",
                    report.measuredFrames, report.medianCornerError, report.largestCornerError);
        std::printf("camera background in %d frames: at most %d levels from the camera frame\n",
                    report.backgroundFrames, report.largestBackgroundDifference);
        std::printf("events: %s\nafter stop: %s\n", joined(report.startEvents).c_str(),
                    joined(report.stopEvents).c_str());
        std::printf("frames drawn: %s/frame-*.png; figures per frame: %s/report.json\n", job.outputDirectory.c_str(),
                    job.outputDirectory.c_str());
        for (const auto& problem : report.problems)
            std::printf("problem: %s\n", problem.c_str());
        return check && !report.problems.empty() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-coretrack: %s\n", e.what());
        return 1;
    }
}
