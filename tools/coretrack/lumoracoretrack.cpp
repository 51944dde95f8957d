// lumora-coretrack PICTURE MODEL VIDEO OUTDIR [--check]: the product's main job end to end, headless. A rendered
// 4 s sequence of PICTURE (640 x 480 NV12 frames at 30 a second, its true pose known) goes through the visual
// tracker (MODEL, trained at 0.000625 units a pixel) into the core tracker, whose stored nimbo plays VIDEO over the
// picture; the video's archive arrives through the download manager from a stand-in content service. Writes
// OUTDIR/frame-NNN.png (the view as drawn: camera background and overlay) and OUTDIR/report.json (events, placeholder
// timing, corner and background figures per frame), and prints the figures. With --check, exits 1 when a figure
// falls short (events out of order, placeholder longer than 1 s of media, a corner more than 3 px off or a median
// above 1.5 px, background more than 2 levels off).
#include "tools/coretrack/coretrackrun.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const bool check = argc == 6 && std::strcmp(argv[5], "--check") == 0;
    if (argc != 5 && !check) {
        std::fprintf(stderr, "usage: lumora-coretrack PICTURE MODEL VIDEO OUTDIR [--check]\n");
        return 2;
    }
    try {
        lumora::tools::CoreTrackJob job;
        job.picturePng = argv[1];
        job.modelFile = argv[2];
        job.videoFile = argv[3];
        job.outputDirectory = argv[4];
        const lumora::tools::CoreTrackReport report = lumora::tools::runCoreTrack(job);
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
        std::printf("frames drawn: %s/frame-*.png; figures per frame: %s/report.json\n", argv[4], argv[4]);
        for (const auto& problem : report.problems)
            std::printf("problem: %s\n", problem.c_str());
        return check && !report.problems.empty() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-coretrack: %s\n", e.what());
        return 1;
    }
}
