// lumora-detect [--draw DIR] MODEL... -- IMAGE...: detects the trained
// pictures of the models (HIP "PH", OSID "OS" or HOG "HO") in each image (PNG, BMP or PNM; an image other than
// 640 x 480 is placed at the top left of a 640 x 480 frame) and prints one JSON
// line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}],
//   "ms": number}
// ("ms": the time detection took, decoding and model loading excluded; "pose"
// only for a rigid pose; an image that cannot be read or detected gets an "error"
// after an empty "detections" and no "ms"). With --draw, each frame is also written to DIR
// as a PNG with the detected outlines drawn.

#include <algorithm>
#include <chrono>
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
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

int usage() {
    std::fprintf(stderr, "usage: lumora-detect [--draw DIR] MODEL... -- IMAGE...\n");
    return 1;
}

// The trained data of a detected model, whichever kind it is (the
// histogram-feature database reports its record of a model).
const vt::CommonModelData& commonDataOf(const vt::VisualTrackingModel& model) {
    if (const auto* hip = dynamic_cast<const vt::WorldModelHIP*>(&model))
        return hip->modelData().commonData;
    if (const auto* hist = dynamic_cast<const vt::HistWorldModel*>(&model))
        return hist->modelData().commonData;
    return dynamic_cast<const vt::IndexedHistModel&>(model).modelData().commonData;
}

struct Detection {
    vt::VisualTrackingModelDatabase database;
    vt::VisualTrackingModelDetector detector{nullptr};
};

// Detects the models in one image and fills the line's detections; throws
// when the image cannot be read, detected or drawn.
void detectInImage(const std::string& path, Detection& detection, const std::string& drawDirectory,
                   nlohmann::ordered_json& line) {
    std::vector<uint8_t> frameBytes = loadFrame(path);
    const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, frameBytes.data(), nullptr, 0};
    std::vector<uint8_t> rgb;
    if (!drawDirectory.empty())
        rgb = toRgb(frameBytes);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<vt::DetectionResult> results =
        vt::testsupport::detectAll(detection.detector, detection.database, frame, kToolCamera);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (const vt::DetectionResult& result : results) {
        const auto* meta = dynamic_cast<const PathMetaData*>(result.model->metaData().get());
        const vt::CommonModelData& data = commonDataOf(*result.model);
        const auto projector = vt::makeWorldPointProjector(result.pose);
        nlohmann::ordered_json found;
        found["model"] = meta ? meta->path : std::string();
        found["score"] = result.score;
        nlohmann::ordered_json corners = nlohmann::ordered_json::array();
        double pixels[4][2];
        for (int c = 0; c < 4; ++c) {
            const auto p = projector->project(data.boundingBoxCorners[c]);
            pixels[c][0] = kToolCamera.fx * p[0] + kToolCamera.cx;
            pixels[c][1] = kToolCamera.fy * p[1] + kToolCamera.cy;
            corners.push_back({pixels[c][0], pixels[c][1]});
        }
        found["corners"] = corners;
        if (result.pose.which() == vt::kPoseSE3)
            found["pose"] =
                poseJson(orvanta::numerics::SE3<double>(boost::get<orvanta::numerics::SE3<float>>(result.pose)));
        line["detections"].push_back(found);
        if (!rgb.empty())
            drawOutline(rgb, pixels);
    }
    if (!rgb.empty()) {
        const std::string out = drawDirectory + "/" + baseName(path) + ".detected.png";
        if (!writePng(out, kFrameWidth, kFrameHeight, 3, rgb))
            throw std::runtime_error("cannot write " + out);
    }
    line["ms"] = std::round(ms * 1000) / 1000;
}

} // namespace

int main(int argc, char** argv) {
    ToolArguments arguments;
    if (!parseToolArguments(argc, argv, arguments))
        return usage();
    const std::string& drawDirectory = arguments.drawDirectory;
    const std::vector<std::string>& imagePaths = arguments.inputs;

    try {
        Detection detection;
        addModelFiles(arguments.models, detection.database);
        for (const std::string& path : imagePaths) {
            nlohmann::ordered_json line;
            line["image"] = path;
            line["detections"] = nlohmann::ordered_json::array();
            // One image that cannot be read or detected costs its own answer
            // only: the line says why and the run goes on.
            try {
                detectInImage(path, detection, drawDirectory, line);
            } catch (const std::exception& e) {
                line["detections"] = nlohmann::ordered_json::array();
                line["error"] = e.what();
            }
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-detect: %s\n", e.what());
        return 1;
    }
    return 0;
}
