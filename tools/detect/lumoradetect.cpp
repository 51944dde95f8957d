// lumora-detect [--draw DIR] [--focal PIXELS] MODEL... -- IMAGE...: detects the
// trained pictures of the models (HIP "PH", OSID "OS" or HOG "HO") in each
// image and prints one JSON line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}],
//   "ms": number}
// ("ms": the time detection took, decoding and model loading excluded; "pose"
// only for a rigid pose; corners in the image's own pixels). An image that
// cannot be read gets an "error" after an empty "detections" and no "ms"; a
// drawing that cannot be written gets a "draw_error" after the detections.
// Exit 0 when every image was handled, 1 when one failed, 2 for a usage error.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/detect/frametools.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/testsupport/modeldetection.h"

namespace {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

constexpr const char* kTool = "lumora-detect";

void printHelp() {
    std::printf(
        "usage: lumora-detect [--draw DIR] [--focal PIXELS] MODEL... -- IMAGE...\n"
        "\n"
        "Detects the trained pictures of the model files (made by lumora-train: HIP, OSID or HOG) in each\n"
        "image and prints one JSON line per image on standard output:\n"
        "  {\"image\", \"detections\": [{\"model\", \"score\", \"corners\" (4 x [x, y], image pixels),\n"
        "   \"pose\" ({\"rotation\", \"translation\"} in model units)}], \"ms\" (detection time)}\n"
        "An image that cannot be read gets \"error\" instead of \"ms\" and the run goes on.\n"
        "\n"
        "Options:\n"
        "  --draw DIR       also write each image with the detected outlines drawn in red, in its own\n"
        "                   colours and size, as DIR/NAME.detected.png (NAME: the image's file name\n"
        "                   without extension); DIR is created when missing. Default: no drawings.\n"
        "                   A drawing that cannot be written is reported as \"draw_error\" on its line.\n"
        "  --focal PIXELS   the camera's focal length in the image's pixels (1 to 1000000).\n"
        "                   Default: 0.9375 x the image width.\n"
        "  --help           this text.\n"
        "\n"
        "%s"
        "\n"
        "Exit status: 0 when every image was handled, 1 when a model or an image could not be read or a\n"
        "drawing not written (each reported), 2 for a usage error.\n"
        "Progress (images done) is shown on standard error when it is a terminal.\n",
        kFrameHelp);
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

// Detects the models in one image and fills the line; throws when the image
// cannot be read. Returns false when its drawing could not be written.
bool detectInImage(const std::string& path, const ToolArguments& arguments, Detection& detection,
                   nlohmann::ordered_json& line) {
    const bool drawing = !arguments.drawDirectory.empty();
    InputFrame input = loadFrame(path, drawing, arguments.focal);
    const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, input.grey.data(), nullptr, 0};
    const auto started = std::chrono::steady_clock::now();
    const std::vector<vt::DetectionResult> results =
        vt::testsupport::detectAll(detection.detector, detection.database, frame, input.camera);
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
            pixels[c][0] = input.inputX(input.camera.fx * p[0] + input.camera.cx);
            pixels[c][1] = input.inputY(input.camera.fy * p[1] + input.camera.cy);
            corners.push_back({pixels[c][0], pixels[c][1]});
        }
        found["corners"] = corners;
        if (result.pose.which() == vt::kPoseSE3)
            found["pose"] =
                poseJson(orvanta::numerics::SE3<double>(boost::get<orvanta::numerics::SE3<float>>(result.pose)));
        line["detections"].push_back(found);
        if (drawing)
            drawOutline(input.colour, pixels);
    }
    line["ms"] = std::round(ms * 1000) / 1000;
    if (!drawing)
        return true;
    try {
        writePng(arguments.drawDirectory + "/" + stemName(path) + ".detected.png", input.colour.width,
                 input.colour.height, 3, input.colour.pixels);
    } catch (const std::exception& e) {
        line["draw_error"] = e.what();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ToolArguments arguments;
    try {
        arguments = parseToolArguments(argc, argv);
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    if (arguments.help) {
        printHelp();
        return kExitHandled;
    }

    return runOverInputs(kTool, "image", "detections", arguments, [&arguments]() -> InputHandler {
        auto detection = std::make_shared<Detection>();
        addModelFiles(arguments.models, detection->database);
        return [&arguments, detection](const std::string& path, size_t /*index*/, nlohmann::ordered_json& line) {
            line["image"] = path;
            line["detections"] = nlohmann::ordered_json::array();
            return detectInImage(path, arguments, *detection, line);
        };
    });
}
