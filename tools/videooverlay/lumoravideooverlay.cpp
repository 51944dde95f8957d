// lumora-videooverlay FRAME.png X0 Y0 X1 Y1 X2 Y2 X3 Y3 COLOUR.mp4 ALPHA.mp4|- OUTDIR [SECONDS]: draws the video
// (transparent when an alpha video is given) over FRAME on the quad with the given corners (pixels; top left, top
// right, bottom right, bottom left of the picture) and writes OUTDIR/overlay-NNNN.png at 15 frames a second.
#include "tools/videooverlay/videooverlay.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 13 && argc != 14) {
        std::fprintf(stderr, "usage: lumora-videooverlay FRAME.png X0 Y0 X1 Y1 X2 Y2 X3 Y3 COLOUR.mp4 ALPHA.mp4|- "
                             "OUTDIR [SECONDS]\n");
        return 2;
    }
    lumora::tools::OverlayJob job;
    job.framePng = argv[1];
    for (int i = 0; i < 4; ++i)
        job.corners[i] = {std::atof(argv[2 + 2 * i]), std::atof(argv[3 + 2 * i])};
    job.colourVideo = argv[10];
    job.alphaVideo = std::string(argv[11]) == "-" ? "" : argv[11];
    job.outputDirectory = argv[12];
    if (argc == 14)
        job.seconds = std::atof(argv[13]);
    try {
        const int written = lumora::tools::drawVideoOverlay(job);
        std::printf("%d overlay frames written to %s\n", written, job.outputDirectory.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-videooverlay: %s\n", e.what());
        return 1;
    }
    return 0;
}
