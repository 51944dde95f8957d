// lumora-endtoend: the kit as one system, headless.
//   lumora-endtoend PICTURE MODEL OUTDIR [--seconds S] [--no-frames] [--check]
//       the picture (its model trained by lumora-train) published on a content service in this process
//   lumora-endtoend --service PORT FOLDER OUTDIR [--nimbo ID] [--seconds S] [--no-frames] [--check]
//       a running lumora-contentd (FOLDER as written by its --out): a seeded nimbo whose overlay is an image
//       (nimbo-00000 unless named), synced at its place, and its trigger
// Writes OUTDIR/frames/frame-NNN.png (and after-bad-revision/ with the service in this process) and
// OUTDIR/report.json; prints the summary. With --check the exit status is 1 when anything falls short.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/endtoend/endtoendrun.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: lumora-endtoend PICTURE MODEL OUTDIR [--seconds S] [--no-frames] [--check]\n"
                         "       lumora-endtoend --service PORT FOLDER OUTDIR [--nimbo ID] [--seconds S] [--no-frames] [--check]\n");
    return 2;
}

void printSequence(const char* name, const lumora::tools::SequenceReport& s) {
    std::printf("%s: %d frames, tracked from frame %d, overlay drawn from frame %d in %d frames (%d tracked without), "
                "overlay corners median %.2f px, largest %.2f px\n",
                name, s.frames, s.firstTrackedFrame, s.firstOverlayFrame, s.overlayFrames, s.trackedWithoutOverlay,
                s.medianCornerError, s.largestCornerError);
}

} // namespace

int main(int argc, char** argv) {
    lumora::tools::EndToEndJob job;
    bool check = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (arg == "--no-frames") {
            job.writeFrames = false;
        } else if (arg == "--seconds" && i + 1 < argc) {
            job.seconds = std::atof(argv[++i]);
        } else if (arg == "--nimbo" && i + 1 < argc) {
            job.nimboId = argv[++i];
        } else if (arg == "--service" && i + 1 < argc) {
            job.servicePort = std::atoi(argv[++i]);
            if (job.servicePort <= 0)
                return usage();
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() == 3 && job.servicePort == 0) {
        job.picturePng = positional[0];
        job.modelFile = positional[1];
        job.outputDirectory = positional[2];
    } else if (positional.size() == 2 && job.servicePort > 0) {
        job.serviceFolder = positional[0];
        job.outputDirectory = positional[1];
    } else {
        return usage();
    }
    if (!(job.seconds > 0))
        return usage();
    try {
        const auto report = lumora::tools::runEndToEnd(job);
        std::printf("synced trigger %s (nimbo %s, overlay %s) in %.2f s; model stored: %s\n",
                    report.triggerId.c_str(), report.nimboId.c_str(), report.overlayId.c_str(), report.syncSeconds,
                    report.modelStored ? "yes" : "no");
        printSequence("first sequence", report.first);
        if (report.badRevisionTried) {
            std::printf("newer revision with a bad signature: refused %s, old model kept %s\n",
                        report.badRevisionRefused ? "yes" : "no", report.oldRevisionKept ? "yes" : "no");
            printSequence("after the bad revision", report.afterBadRevision);
        }
        for (const auto& problem : report.problems)
            std::printf("PROBLEM: %s\n", problem.c_str());
        return check && !report.problems.empty() ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumora-endtoend: %s\n", error.what());
        return 1;
    }
}
