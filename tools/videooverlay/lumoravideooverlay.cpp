// lumora-videooverlay FRAME X0 Y0 X1 Y1 X2 Y2 X3 Y3 COLOUR.mp4 ALPHA.mp4|- OUTDIR [SECONDS]: draws the video
// (transparent when an alpha video is given) over FRAME on the quad with the given corners (pixels; top left, top
// right, bottom right, bottom left of the picture) and writes OUTDIR/overlay-NNNN.png at 15 frames a second.
#include "tools/videooverlay/videooverlay.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/modelbuilder/toolfiles.h"

namespace {

constexpr const char* kTool = "lumora-videooverlay";

void printHelp() {
    std::printf(
        "usage: lumora-videooverlay FRAME X0 Y0 X1 Y1 X2 Y2 X3 Y3 COLOUR.mp4 ALPHA.mp4|- OUTDIR [SECONDS]\n"
        "\n"
        "Draws the video COLOUR.mp4 over the image FRAME (PNG, JPEG, BMP, ICO or NetPBM, any size) on the\n"
        "quadrilateral with the given corners, in FRAME's pixels: top left, top right, bottom right and\n"
        "bottom left of the picture (as lumora-detect prints them). ALPHA.mp4 is a video of the same size\n"
        "whose brightness is the transparency; '-' draws the video opaque. Writes OUTDIR/overlay-NNNN.png\n"
        "at 15 frames a second, in FRAME's size; OUTDIR is created when missing.\n"
        "  SECONDS   how much of the video to draw (0.1 to 3600). Default: 2.\n"
        "  --help    this text.\n"
        "\n"
        "Exit status: 0 when every frame was drawn, 1 when an input could not be read or an output not\n"
        "written, 2 for a usage error.\n");
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::tools;
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    OverlayJob job;
    try {
        if (argc != 13 && argc != 14)
            throw UsageError("expected 12 or 13 arguments, got " + std::to_string(argc - 1));
        job.framePng = argv[1];
        static const char* const names[8] = {"X0", "Y0", "X1", "Y1", "X2", "Y2", "X3", "Y3"};
        for (int i = 0; i < 4; ++i)
            job.corners[i] = {parseNumber(names[2 * i], argv[2 + 2 * i], -1e6, 1e6),
                              parseNumber(names[2 * i + 1], argv[3 + 2 * i], -1e6, 1e6)};
        job.colourVideo = argv[10];
        job.alphaVideo = std::string(argv[11]) == "-" ? "" : argv[11];
        job.outputDirectory = argv[12];
        refuseOptionAsName("OUTDIR", job.outputDirectory);
        if (argc == 14)
            job.seconds = parseNumber("SECONDS", argv[13], 0.1, 3600);
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    try {
        RunOutputFolder output(job.outputDirectory);
        const int written = drawVideoOverlay(job);
        output.keep();
        std::printf("%d overlay frames written to %s\n", written, job.outputDirectory.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return kExitFailed;
    }
    return kExitHandled;
}
