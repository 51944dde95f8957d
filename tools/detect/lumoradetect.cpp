// lumora-detect [--draw DIR] MODEL... -- IMAGE...: detects the trained
// pictures of the models in each image (PNG, BMP or PNM; an image other than
// 640 x 480 is placed at the top left of a 640 x 480 frame) and prints one JSON
// line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}]}
// ("pose" only for a rigid pose; an image that cannot be read gets an "error"
// after an empty "detections"). With --draw, each frame is also written to DIR
// as a PNG with the detected outlines drawn.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/detect/frametools.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

class AllModels : public vt::DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<vt::ModelMetaData>&) const override { return true; }
};

int usage() {
    std::fprintf(stderr, "usage: lumora-detect [--draw DIR] MODEL... -- IMAGE...\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string drawDirectory;
    std::vector<std::string> modelPaths, imagePaths;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--draw") == 0) {
        drawDirectory = argv[i + 1];
        i += 2;
    }
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        modelPaths.emplace_back(argv[i]);
    if (i == argc || modelPaths.empty())
        return usage();
    for (++i; i < argc; ++i)
        imagePaths.emplace_back(argv[i]);

    try {
        vt::VisualTrackingModelDatabase database;
        for (const std::string& path : modelPaths) {
            const std::vector<uint8_t> bytes = readFileBytes(path);
            std::shared_ptr<const vt::VisualTrackingModel> model;
            try {
                model = vt::createVisualTrackingModel(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                      std::make_shared<PathMetaData>(path));
            } catch (const vt::FailedToCreateModel& e) {
                throw std::runtime_error(path + ": " + e.what());
            }
            database.add(model, false);
        }
        vt::VisualTrackingModelDetector detector(nullptr);
        const AllModels allModels;
        const vt::DetectionOptions options;

        for (const std::string& path : imagePaths) {
            nlohmann::ordered_json line;
            line["image"] = path;
            line["detections"] = nlohmann::ordered_json::array();
            std::vector<uint8_t> frameBytes;
            try {
                frameBytes = loadFrame(path);
            } catch (const std::exception& e) {
                line["error"] = e.what();
                std::cout << line.dump() << std::endl;
                continue;
            }
            const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, frameBytes.data(), nullptr, 0};
            std::vector<uint8_t> rgb;
            if (!drawDirectory.empty())
                rgb = toRgb(frameBytes);
            const vt::DetectionResult found = detector.detect(frame, 1, kToolCamera, database, allModels, options);
            for (const vt::DetectionResult& result :
                 found.model ? std::vector<vt::DetectionResult>{found} : std::vector<vt::DetectionResult>{}) {
                // The factory makes poster models only.
                const auto& model = dynamic_cast<const vt::WorldModelHIP&>(*result.model);
                const auto* meta = dynamic_cast<const PathMetaData*>(model.metaData().get());
                const vt::CommonModelData& data = model.modelData().commonData;
                const auto projector = vt::makeWorldPointProjector(result.pose);
                nlohmann::ordered_json detection;
                detection["model"] = meta ? meta->path : std::string();
                detection["score"] = result.score;
                nlohmann::ordered_json corners = nlohmann::ordered_json::array();
                double pixels[4][2];
                for (int c = 0; c < 4; ++c) {
                    const auto p = projector->project(data.boundingBoxCorners[c]);
                    pixels[c][0] = kToolCamera.fx * p[0] + kToolCamera.cx;
                    pixels[c][1] = kToolCamera.fy * p[1] + kToolCamera.cy;
                    corners.push_back({pixels[c][0], pixels[c][1]});
                }
                detection["corners"] = corners;
                if (result.pose.which() == vt::kPoseSE3)
                    detection["pose"] = poseJson(
                        orvanta::numerics::SE3<double>(boost::get<orvanta::numerics::SE3<float>>(result.pose)));
                line["detections"].push_back(detection);
                if (!rgb.empty())
                    drawOutline(rgb, pixels);
            }
            if (!rgb.empty()) {
                const std::string out = drawDirectory + "/" + baseName(path) + ".detected.png";
                if (!writePng(out, kFrameWidth, kFrameHeight, 3, rgb))
                    throw std::runtime_error("cannot write " + out);
            }
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-detect: %s\n", e.what());
        return 1;
    }
    return 0;
}
