// lumora-overlay DETECTIONS.jsonl TYPE DATAFOLDER OVERLAYID OUTDIR [SECONDS] [--asset NAME TYPE FOLDER ID]...:
// takes the first detection with a rigid pose from lumora-detect's output, has the augmentation factory make the
// overlay of runtime type TYPE from DATAFOLDER (its media named by OVERLAYID), and draws it over that frame where the
// picture was detected into OUTDIR/overlay-NNNN.png at 15 frames a second. A scripted overlay (type 13) plays the
// named assets given with --asset, each an overlay of its own type from its own data folder.
#include "tools/detect/frametools.h"
#include "tools/overlay/overlayframes.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    int next = 6;
    const bool withSeconds = argc > 6 && std::string(argv[6]) != "--asset";
    if (withSeconds)
        ++next;
    const bool assetsWellFormed = argc >= next && (argc - next) % 5 == 0;
    for (int a = next; assetsWellFormed && a < argc; a += 5)
        if (std::string(argv[a]) != "--asset")
            next = -1;
    if (argc < 6 || !assetsWellFormed || next < 0) {
        std::fprintf(stderr, "usage: lumora-overlay DETECTIONS.jsonl TYPE DATAFOLDER OVERLAYID OUTDIR [SECONDS] "
                             "[--asset NAME TYPE FOLDER OVERLAYID]...\n");
        return 2;
    }
    try {
        lumora::tools::OverlayFramesJob job;
        job.overlayType = std::atoi(argv[2]);
        job.dataFolder = argv[3];
        job.overlayId = argv[4];
        job.outputDirectory = argv[5];
        if (withSeconds)
            job.seconds = std::atof(argv[6]);
        for (int a = withSeconds ? 7 : 6; a + 4 < argc; a += 5)
            job.assets.push_back({argv[a + 1], std::atoi(argv[a + 2]), argv[a + 3], argv[a + 4]});
        const auto& camera = lumora::tools::kToolCamera;
        job.camera = {camera.fx, camera.fy, camera.cx, camera.cy};
        std::ifstream lines(argv[1]);
        bool found = false;
        for (std::string text; !found && std::getline(lines, text);) {
            const auto line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object() || !line.contains("detections"))
                continue;
            for (const auto& detection : line["detections"]) {
                if (!detection.contains("pose"))
                    continue;
                job.framePng = line["image"].get<std::string>();
                for (int c = 0; c < 4; ++c)
                    job.corners[c] = {detection["corners"][c][0].get<double>(),
                                      detection["corners"][c][1].get<double>()};
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c)
                        job.pose.m_rotation.m_matrix(r, c) = detection["pose"]["rotation"][r][c].get<double>();
                    job.pose.m_translation[r] = detection["pose"]["translation"][r].get<double>();
                }
                found = true;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "lumora-overlay: no detection with a pose in %s\n", argv[1]);
            return 1;
        }
        const int written = lumora::tools::drawOverlayFrames(job);
        std::printf("%d overlay frames of %s written to %s\n", written, job.framePng.c_str(),
                    job.outputDirectory.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-overlay: %s\n", e.what());
        return 1;
    }
    return 0;
}
