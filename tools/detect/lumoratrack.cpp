// lumora-track [--draw DIR] MODEL... -- FRAME...: runs the frames, one
// sequence in the order given at 30 frames per second (PNG, BMP or PNM; a
// frame other than 640 x 480 is placed at the top left of a 640 x 480 frame),
// through the visual tracker with the fixed camera of lumora-detect. Each
// frame waits for a running detection to finish, so runs are reproducible.
// One JSON line per frame, keys in this order:
//   {"image": path, "ms": number, "tracked": [{"model": path,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}]}
// "ms" is the time the frame spent in the tracker (decoding excluded);
// "tracked" lists the pictures with a valid pose on that frame. A frame that
// cannot be read gets an "error" after an empty "tracked" and is skipped.
// With --draw, each frame is also written to DIR as a PNG with the tracked
// outlines drawn.

#include <chrono>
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
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

constexpr double kFps = 30.0;

// Tracks every model, each once at a time.
class TrackEverything : public vt::DetectionManagementCallback {
public:
    void setTrackedModels(const std::vector<std::shared_ptr<vt::ModelMetaData>>& models) override {
        m_tracked = models;
    }
    bool shouldRunDetection() override { return true; }
    bool shouldTrackModel(const std::shared_ptr<vt::ModelMetaData>& metaData) override {
        for (const auto& tracked : m_tracked)
            if (tracked == metaData)
                return false;
        return true;
    }

private:
    std::vector<std::shared_ptr<vt::ModelMetaData>> m_tracked;
};

int usage() {
    std::fprintf(stderr, "usage: lumora-track [--draw DIR] MODEL... -- FRAME...\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    ToolArguments arguments;
    if (!parseToolArguments(argc, argv, arguments))
        return usage();
    const std::string& drawDirectory = arguments.drawDirectory;
    const std::vector<std::string>& framePaths = arguments.inputs;

    try {
        vt::VisualTrackingModelDatabase database;
        addModelFiles(arguments.models, database);
        TrackEverything manager;
        vt::VisualTrackerOptions options;
        options.detectionWait = std::chrono::nanoseconds(-1);
        vt::VisualTracker tracker(kToolCamera, &database, &manager, nullptr, options);

        for (size_t f = 0; f < framePaths.size(); ++f) {
            const std::string& path = framePaths[f];
            nlohmann::ordered_json line;
            line["image"] = path;
            std::vector<uint8_t> frameBytes;
            try {
                frameBytes = loadFrame(path);
            } catch (const std::exception& e) {
                line["tracked"] = nlohmann::ordered_json::array();
                line["error"] = e.what();
                std::cout << line.dump() << std::endl;
                continue;
            }
            const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, frameBytes.data(), nullptr, 0};
            const double time = double(f) / kFps;
            const auto start = std::chrono::steady_clock::now();
            tracker.setImage(frame, time);
            tracker.processFrame(time);
            const std::vector<vt::TrackingResult> results = tracker.getTrackingResults();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            line["ms"] = std::round(ms * 100.0) / 100.0;
            line["tracked"] = nlohmann::ordered_json::array();
            std::vector<uint8_t> rgb;
            if (!drawDirectory.empty())
                rgb = toRgb(frameBytes);
            for (const vt::TrackingResult& result : results) {
                if (!result.poseValid)
                    continue;
                const auto* model =
                    dynamic_cast<const vt::PointFeatureTrackableModelBase*>(result.trackableModel.get());
                if (!model)
                    continue;
                const auto* meta = dynamic_cast<const PathMetaData*>(model->getMetaData().get());
                nlohmann::ordered_json tracked;
                tracked["model"] = meta ? meta->path : std::string();
                nlohmann::ordered_json corners = nlohmann::ordered_json::array();
                double pixels[4][2];
                for (int c = 0; c < 4; ++c) {
                    const auto& corner = model->commonModelData().boundingBoxCorners[c];
                    const orvanta::numerics::Vector<3, double> X(corner[0], corner[1], corner[2]);
                    const orvanta::numerics::Vector<3, double> q =
                        result.pose.m_rotation.m_matrix * X + result.pose.m_translation;
                    pixels[c][0] = kToolCamera.fx * q[0] / q[2] + kToolCamera.cx;
                    pixels[c][1] = kToolCamera.fy * q[1] / q[2] + kToolCamera.cy;
                    corners.push_back({pixels[c][0], pixels[c][1]});
                }
                tracked["corners"] = corners;
                tracked["pose"] = poseJson(result.pose);
                line["tracked"].push_back(tracked);
                if (!rgb.empty())
                    drawOutline(rgb, pixels);
            }
            if (!rgb.empty()) {
                const std::string out = drawDirectory + "/" + baseName(path) + ".tracked.png";
                if (!writePng(out, kFrameWidth, kFrameHeight, 3, rgb))
                    throw std::runtime_error("cannot write " + out);
            }
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-track: %s\n", e.what());
        return 1;
    }
    return 0;
}
