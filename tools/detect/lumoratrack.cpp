// lumora-track [--draw DIR] [--focal PIXELS] MODEL... -- FRAME...: runs the
// frames, one sequence in the order given at 30 frames per second, through the
// visual tracker with the camera of lumora-detect. Each frame waits for a
// running detection to finish, so runs are reproducible.
// One JSON line per frame, keys in this order:
//   {"image": path, "ms": number, "tracked": [{"model": path,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}]}
// "ms" is the time the frame spent in the tracker (decoding excluded);
// "tracked" lists the pictures with a valid pose on that frame. A frame that
// cannot be read gets an "error" after an empty "tracked" and is skipped; a
// drawing that cannot be written gets a "draw_error" after "tracked".
// Exit 0 when every frame was handled, 1 when one failed, 2 for a usage error.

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
#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace {

namespace vt = orvanta::vision::tracking;
using namespace lumora::tools;

constexpr double kFps = 30.0;
constexpr const char* kTool = "lumora-track";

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

void printHelp() {
    std::printf(
        "usage: lumora-track [--draw DIR] [--focal PIXELS] MODEL... -- FRAME...\n"
        "\n"
        "Tracks the trained pictures of the model files (made by lumora-train) through the frames, one\n"
        "sequence at 30 frames per second in the order given, and prints one JSON line per frame:\n"
        "  {\"image\", \"ms\" (time in the tracker), \"tracked\": [{\"model\", \"corners\" (4 x [x, y], frame\n"
        "   pixels), \"pose\" ({\"rotation\", \"translation\"} in model units)}]}\n"
        "A frame that cannot be read gets \"error\" and is skipped; the run goes on.\n"
        "All frames of a sequence must have the size of its first frame.\n"
        "\n"
        "Options:\n"
        "  --draw DIR       also write each frame with the tracked outlines drawn in red, in its own\n"
        "                   colours and size, as DIR/NAME.tracked.png (NAME: the frame's file name\n"
        "                   without extension); DIR is created when missing. Default: no drawings.\n"
        "                   A drawing that cannot be written is reported as \"draw_error\" on its line.\n"
        "  --focal PIXELS   the camera's focal length in the frame's pixels (1 to 1000000).\n"
        "                   Default: 0.9375 x the frame width.\n"
        "  --help           this text.\n"
        "\n"
        "%s"
        "\n"
        "Exit status: 0 when every frame was handled, 1 when a model or a frame could not be read or a\n"
        "drawing not written (each reported), 2 for a usage error.\n"
        "Progress (frames done) is shown on standard error when it is a terminal.\n",
        kFrameHelp);
}

struct Tracking {
    vt::VisualTrackingModelDatabase database;
    TrackEverything manager;
    std::unique_ptr<vt::VisualTracker> tracker;
    unsigned width = 0, height = 0; // of the sequence's first frame
};

// Tracks one frame and fills the line; throws when the frame cannot be read
// or does not belong to the sequence. Returns false when its drawing could not
// be written.
bool trackFrame(const std::string& path, size_t index, const ToolArguments& arguments, Tracking& tracking,
                nlohmann::ordered_json& line) {
    const bool drawing = !arguments.drawDirectory.empty();
    InputFrame input = loadFrame(path, drawing, arguments.focal);
    if (!tracking.tracker) {
        // The camera is the sequence's first frame's.
        vt::VisualTrackerOptions options;
        options.detectionWait = std::chrono::nanoseconds(-1);
        tracking.tracker =
            std::make_unique<vt::VisualTracker>(input.camera, &tracking.database, &tracking.manager, nullptr, options);
        tracking.width = input.width;
        tracking.height = input.height;
    } else if (input.width != tracking.width || input.height != tracking.height) {
        throw std::runtime_error("cannot use " + path + ": the frame is " + std::to_string(input.width) + " x " +
                                 std::to_string(input.height) + ", the sequence's first frame " +
                                 std::to_string(tracking.width) + " x " + std::to_string(tracking.height));
    }
    vt::VisualTracker& tracker = *tracking.tracker;
    const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, input.grey.data(), nullptr, 0};
    const double time = double(index) / kFps;
    const auto start = std::chrono::steady_clock::now();
    tracker.setImage(frame, time);
    tracker.processFrame(time);
    const std::vector<vt::TrackingResult> results = tracker.getTrackingResults();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    line["ms"] = std::round(ms * 100.0) / 100.0;
    line["tracked"] = nlohmann::ordered_json::array();
    for (const vt::TrackingResult& result : results) {
        if (!result.poseValid)
            continue;
        const auto* model = dynamic_cast<const vt::PointFeatureTrackableModelBase*>(result.trackableModel.get());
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
            pixels[c][0] = input.inputX(input.camera.fx * q[0] / q[2] + input.camera.cx);
            pixels[c][1] = input.inputY(input.camera.fy * q[1] / q[2] + input.camera.cy);
            corners.push_back({pixels[c][0], pixels[c][1]});
        }
        tracked["corners"] = corners;
        tracked["pose"] = poseJson(result.pose);
        line["tracked"].push_back(tracked);
        if (drawing)
            drawOutline(input.colour, pixels);
    }
    if (!drawing)
        return true;
    try {
        writePng(arguments.drawDirectory + "/" + stemName(path) + ".tracked.png", input.colour.width,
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
        if (arguments.estimateFocal)
            throw UsageError("--focal estimate: lumora-track needs the focal length or the default");
        if (arguments.threads != 0)
            throw UsageError("--threads: lumora-track detects on its tracker's own detection thread");
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    if (arguments.help) {
        printHelp();
        return kExitHandled;
    }

    return runOverInputs(kTool, "frame", "tracked", arguments, [&arguments]() -> InputHandler {
        auto tracking = std::make_shared<Tracking>();
        addModelFiles(arguments.models, tracking->database);
        return [&arguments, tracking](const std::string& path, size_t index, nlohmann::ordered_json& line) {
            line["image"] = path;
            return trackFrame(path, index, arguments, *tracking, line);
        };
    });
}
