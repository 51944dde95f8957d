// lumora-detect [--draw DIR] [--focal PIXELS] MODEL... -- IMAGE...: detects the
// trained pictures of the models (HIP "PH", OSID "OS" or HOG "HO") in each
// image and prints one JSON line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]},
//     "focal": number, "focal_estimated": bool}],
//   "ms": number}
// ("ms": the time detection took, decoding and model loading excluded; "pose"
// only for a rigid pose; corners and "focal", the focal length the pose was
// found with, in the image's own pixels). With --focal estimate a detection
// seen steeply enough has its focal length estimated from its matches and its
// pose found again with it ("focal_estimated": true). An image that
// cannot be read gets an "error" after an empty "detections" and no "ms"; a
// drawing that cannot be written gets a "draw_error" after the detections.
// Exit 0 when every image was handled, 1 when one failed, 2 for a usage error.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sched.h>
#include <thread>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/detect/frametools.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/geometry/homographyestimation.h"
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
        "usage: lumora-detect [--draw DIR] [--focal PIXELS] [--threads N] MODEL... -- IMAGE...\n"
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
        "  --focal PIXELS   the camera's focal length in the image's pixels (1 to 1000000), used as it\n"
        "                   is. Default: 0.9375 x the image width.\n"
        "  --focal estimate the focal length is unknown: detection starts from the default, and a picture\n"
        "                   seen at 10 degrees or more from face-on whose matches tell a focal length at\n"
        "                   least a quarter away from it is searched again with that focal length\n"
        "                   (principal point at the centre).\n"
        "                   Each detection reports the focal length of its pose (\"focal\") and whether it\n"
        "                   was estimated (\"focal_estimated\").\n"
        "  --threads N      threads that share each image's database lookups and its candidates'\n"
        "                   second stages (1 to 1024); the detections are the same for any number.\n"
        "                   Default: every core the process may use. \"ms\" is the wall time of the\n"
        "                   image's detection.\n"        "  --help           this text.\n"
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

// Every core the process may run on.
unsigned usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Detection {
    explicit Detection(unsigned threads) : detector(nullptr, settingsFor(threads)) {}
    static vt::VisualTrackingModelDetectorSettings settingsFor(unsigned threads) {
        vt::VisualTrackingModelDetectorSettings settings;
        settings.workerThreads = threads;
        return settings;
    }
    vt::VisualTrackingModelDatabase database;
    vt::VisualTrackingModelDetector detector;
};

// A detection and the matches its pose explains.
struct Found {
    vt::DetectionResult result;
    std::vector<vt::PointFeatureMatch> inliers;
    double focal = 0; // the frame's focal length the pose was found with
    bool estimated = false;
};

class FoundCollector : public vt::DetectionResultsCallback {
public:
    bool detectionFound(const vt::DetectionResult& result, const vt::PointFeatureMatch* inliersBegin,
                        const vt::PointFeatureMatch* inliersEnd) override {
        found.push_back({result, std::vector<vt::PointFeatureMatch>(inliersBegin, inliersEnd)});
        return true;
    }
    std::vector<Found> found;
};

std::vector<Found> detectWith(Detection& detection, const vt::Frame& frame, const vt::Camera& camera) {
    vt::SingleFrameProvider provider(std::make_shared<vt::FrameInfo>(vt::FrameInfo{frame, camera}));
    FoundCollector collector;
    detection.detector.detectFrames(collector, provider, detection.database, vt::testsupport::AllModels(),
                                    vt::DetectionOptions());
    for (Found& f : collector.found)
        f.focal = camera.fx;
    return std::move(collector.found);
}

// Views closer to face-on than this say too little about the focal length.
constexpr double kMinTiltForFocal = 10.0 * 3.14159265358979323846 / 180.0;
// Estimates outside this share of the frame width are taken for noise.
constexpr double kMinFocalPerWidth = 0.25;
constexpr double kMaxFocalPerWidth = 20.0;
// An estimate within this share of the default is taken for the default: on
// photographs taken at the default focal length, estimates scatter widely.
constexpr double kFocalTolerance = 0.25;

// The focal length (frame pixels) that the detection's matches fit best: the
// homography of its inliers, principal point at the camera's. Empty when the
// view is too close to face-on or the matches too few.
std::optional<double> estimatedFocal(const Found& found, const vt::Camera& camera) {
    if (found.inliers.size() < 8)
        return std::nullopt;
    std::vector<orvanta::numerics::Vector<2>> world, image;
    for (const vt::PointFeatureMatch& m : found.inliers) {
        world.emplace_back(m.modelPoint[0], m.modelPoint[1]);
        image.emplace_back(float(camera.fx * m.imagePoint[0]), float(camera.fy * m.imagePoint[1]));
    }
    orvanta::numerics::Matrix<3, 3, double> h;
    try {
        const auto fitted = vt::homographyFromDLT(world, image);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                h[r][c] = fitted.m_matrix[r][c];
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::optional<double> focal = vt::focalLengthFromHomography(h, kMinTiltForFocal);
    if (!focal || *focal < kMinFocalPerWidth * kFrameWidth || *focal > kMaxFocalPerWidth * kFrameWidth ||
        std::fabs(*focal / camera.fx - 1.0) < kFocalTolerance)
        return std::nullopt;
    return focal;
}

// The detections of a frame. With an estimated focal length, each detection
// whose matches tell its focal length is searched again with a camera of that
// focal length, and takes the pose found there when the same picture is found.
std::vector<Found> detectFrame(Detection& detection, const vt::Frame& frame, const vt::Camera& camera,
                               bool focalKnown) {
    std::vector<Found> found = detectWith(detection, frame, camera);
    if (focalKnown)
        return found;
    for (Found& f : found) {
        const std::optional<double> focal = estimatedFocal(f, camera);
        if (!focal)
            continue;
        vt::Camera estimated = camera;
        estimated.fx = estimated.fy = *focal;
        for (Found& again : detectWith(detection, frame, estimated)) {
            // Each search rebuilds the model it reports: its name tells it.
            if (again.result.model->metaData() == f.result.model->metaData()) {
                f = std::move(again);
                f.estimated = true;
                break;
            }
        }
    }
    return found;
}

// Detects the models in one image and fills the line; throws when the image
// cannot be read. Returns false when its drawing could not be written.
bool detectInImage(const std::string& path, const ToolArguments& arguments, Detection& detection,
                   nlohmann::ordered_json& line) {
    const bool drawing = !arguments.drawDirectory.empty();
    InputFrame input = loadFrame(path, drawing, arguments.focal);
    const vt::Frame frame{kFrameWidth, kFrameHeight, kFrameWidth, input.grey.data(), nullptr, 0};
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Found> detections = detectFrame(detection, frame, input.camera, !arguments.estimateFocal);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (const Found& each : detections) {
        const vt::DetectionResult& result = each.result;
        vt::Camera camera = input.camera;
        camera.fx = camera.fy = each.focal;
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
            pixels[c][0] = input.inputX(camera.fx * p[0] + camera.cx);
            pixels[c][1] = input.inputY(camera.fy * p[1] + camera.cy);
            corners.push_back({pixels[c][0], pixels[c][1]});
        }
        found["corners"] = corners;
        if (result.pose.which() == vt::kPoseSE3)
            found["pose"] =
                poseJson(orvanta::numerics::SE3<double>(boost::get<orvanta::numerics::SE3<float>>(result.pose)));
        found["focal"] = std::round(each.focal / input.scale * 100) / 100;
        found["focal_estimated"] = each.estimated;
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
        auto detection = std::make_shared<Detection>(arguments.threads ? arguments.threads : usableCores());
        addModelFiles(arguments.models, detection->database);
        return [&arguments, detection](const std::string& path, size_t /*index*/, nlohmann::ordered_json& line) {
            line["image"] = path;
            line["detections"] = nlohmann::ordered_json::array();
            return detectInImage(path, arguments, *detection, line);
        };
    });
}
