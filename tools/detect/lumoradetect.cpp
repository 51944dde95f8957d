// lumora-detect [--draw DIR] [--focal PIXELS] MODEL... -- IMAGE...: detects the
// trained pictures of the models (HIP "PH", OSID "OS" or HOG "HO") in each
// image and prints one JSON line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]},
//     "focal": number, "focal_estimated": bool}],
//   "ms": number}
// ("ms": the time detection took, decoding and model loading excluded; "pose"
// only for a rigid pose; corners and "focal", the focal length the pose was
// found with, in the image's own pixels). A focal length given with --focal
// is used as it is. Without it, a detection whose matches a rigid pose
// through another focal length explains clearly better than through the
// default camera is searched again with that focal length, and the new pose
// is taken where it explains the matches of both searches clearly better
// ("focal_estimated": true). An image that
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
#include "vision/visualtracking/geometry/poserefinement.h"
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
        "                   is. Default (also --focal estimate): unknown. Detection starts from 0.9375 x\n"
        "                   the image width; a picture whose matches a rigid pose through another focal\n"
        "                   length (principal point at the centre) explains clearly better is searched\n"
        "                   again with that focal length, and its new pose is taken where it explains\n"
        "                   the matches of both searches clearly better.\n"
        "                   Each detection reports the focal length of its pose (\"focal\") and whether it\n"
        "                   was estimated (\"focal_estimated\").\n"
        "  --threads N      threads that share each image's database lookups and its candidates'\n"
        "                   second stages (1 to 1024); the detections are the same for any number.\n"
        "                   Default: every core the process may use. \"ms\" is the wall time of the\n"
        "                   image's detection.\n"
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

// Focal lengths outside this share of the frame width are not searched.
constexpr double kMinFocalPerWidth = 0.25;
constexpr double kMaxFocalPerWidth = 20.0;
// A match's error counts at most this many pixels in a fit's cost: the few
// matches that no pose explains must not decide between two poses.
constexpr double kFitLimit = 5.0;
// The evidence (see clearlyBetter) for searching a detection again with the
// focal length its matches tell, and for taking what that search finds in
// place of the default camera's detection. Matches' errors are neither
// independent nor all alike, so both stand far above what chance gives:
// steep views of pictures photographed at the default focal length reach
// about 45 on their few matches.
constexpr double kSearchAgainEvidence = 40;
constexpr double kTakeEvidence = 60;
// A search with the estimate whose own matches tell a focal length further
// off than this share is tried once more with that one.
constexpr double kRefocusShare = 0.02;

using Point2 = orvanta::numerics::Vector<2>;
using Point3 = orvanta::numerics::Vector<3, float>;

// A match in frame pixels measured from the principal point.
struct PixelMatch {
    Point3 model;
    Point2 image;
};

std::vector<PixelMatch> pixelMatches(const Found& found) {
    std::vector<PixelMatch> out;
    out.reserve(found.inliers.size());
    for (const vt::PointFeatureMatch& m : found.inliers)
        out.push_back({Point3(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]),
                       Point2(float(found.focal * m.imagePoint[0]), float(found.focal * m.imagePoint[1]))});
    return out;
}

std::vector<PixelMatch> pixelMatches(const Found& first, const Found& second) {
    std::vector<PixelMatch> both = pixelMatches(first);
    const std::vector<PixelMatch> more = pixelMatches(second);
    both.insert(both.end(), more.begin(), more.end());
    return both;
}

// The sum over the matches of the squared pixel distances from where a rigid
// pose seen through a camera of the focal length puts them, each at most
// kFitLimit^2.
double fitCost(const orvanta::numerics::SE3<float>& pose, double focal, const std::vector<PixelMatch>& matches) {
    const vt::PoseProjector projector(pose);
    double cost = 0;
    for (const PixelMatch& m : matches) {
        const auto p = projector.project(m.model);
        const double dx = focal * p[0] - m.image[0], dy = focal * p[1] - m.image[1];
        const double e = dx * dx + dy * dy;
        cost += std::isfinite(e) ? std::min(e, kFitLimit * kFitLimit) : kFitLimit * kFitLimit;
    }
    return cost;
}

double fitCost(const Found& found, const std::vector<PixelMatch>& matches) {
    return fitCost(boost::get<orvanta::numerics::SE3<float>>(found.result.pose), found.focal, matches);
}

// Whether a fit of `cost` beats one of `otherCost` on the same `count`
// matches by more than `evidence`: count x ln(otherCost / cost). For errors
// of one unknown spread that is the log-likelihood ratio of the two fits.
bool clearlyBetter(double cost, double otherCost, size_t count, double evidence) {
    return cost > 0 && otherCost > cost && double(count) * std::log(otherCost / cost) > evidence;
}

std::optional<orvanta::numerics::Homography<float>> homographyOf(const std::vector<PixelMatch>& matches) {
    if (matches.size() < 8)
        return std::nullopt;
    std::vector<Point2> world, image;
    for (const PixelMatch& m : matches) {
        world.emplace_back(m.model[0], m.model[1]);
        image.push_back(m.image);
    }
    try {
        return vt::homographyFromDLT(world, image);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The cost of the rigid pose that explains the matches best through a camera
// of the focal length: the pose their homography gives for that camera,
// refined over them.
double costAtFocal(const std::vector<PixelMatch>& matches, const orvanta::numerics::Homography<float>& h,
                   double focal, int iterations = 10) {
    using V3 = orvanta::numerics::Vector<3, double>;
    const auto& m = h.m_matrix;
    const V3 a(m[0][0] / focal, m[1][0] / focal, m[2][0]);
    const V3 b(m[0][1] / focal, m[1][1] / focal, m[2][1]);
    const V3 c(m[0][2] / focal, m[1][2] / focal, m[2][2]);
    const auto length = [](const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const double la = length(a), lb = length(b);
    if (!(la > 0) || !(lb > 0) || !std::isfinite(la + lb))
        return HUGE_VAL;
    // The columns scaled to the rotation's, the plane in front of the camera.
    const double sign = c[2] < 0 ? -1.0 : 1.0;
    const double scale = 2.0 * sign / (la + lb);
    const V3 r1 = a * (sign / la);
    V3 r2 = b * sign;
    r2 = r2 - r1 * (r1[0] * r2[0] + r1[1] * r2[1] + r1[2] * r2[2]);
    const double l2 = length(r2);
    if (!(l2 > 0))
        return HUGE_VAL;
    r2 = r2 * (1.0 / l2);
    const V3 r3(r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2], r1[0] * r2[1] - r1[1] * r2[0]);
    orvanta::numerics::Matrix<3, 3, float> r;
    for (int i = 0; i < 3; ++i) {
        r[i][0] = float(r1[i]);
        r[i][1] = float(r2[i]);
        r[i][2] = float(r3[i]);
    }
    const orvanta::numerics::SE3<float> initial(orvanta::numerics::SO3<float>(r),
                                                Point3(float(c[0] * scale), float(c[1] * scale), float(c[2] * scale)));
    std::vector<vt::WorldImageCorrespondence> correspondences;
    correspondences.reserve(matches.size());
    for (const PixelMatch& p : matches)
        correspondences.push_back({p.model, Point2(float(p.image[0] / focal), float(p.image[1] / focal))});
    orvanta::numerics::SE3<float> pose;
    orvanta::numerics::Matrix<6, 6> covariance;
    vt::refinePoseFromCorrespondences(initial, correspondences, pose, covariance, iterations, true);
    return fitCost(pose, focal, matches);
}

struct FocalEstimate {
    double focal = 0;
    double cost = 0;         // of the best rigid pose with that focal length
    double costAtCamera = 0; // of the best rigid pose with the detection's
};

// The focal length whose rigid pose explains the detection's matches best: a
// ratio grid over the plausible range, then a golden-section search within
// a step of its best. Empty with too few matches.
std::optional<FocalEstimate> estimateFocal(const Found& found) {
    const std::vector<PixelMatch> matches = pixelMatches(found);
    const auto h = homographyOf(matches);
    if (!h)
        return std::nullopt;
    // The grid's poses are refined only roughly: it need only find the step
    // whose neighbourhood holds the best focal length.
    const auto coarseCost = [&](double logFocal) { return costAtFocal(matches, *h, std::exp(logFocal), 4); };
    const auto cost = [&](double logFocal) { return costAtFocal(matches, *h, std::exp(logFocal)); };
    const double step = std::log(1.35);
    double best = 0, bestCost = HUGE_VAL;
    for (double x = std::log(kMinFocalPerWidth * kFrameWidth); x <= std::log(kMaxFocalPerWidth * kFrameWidth);
         x += step)
        if (const double c = coarseCost(x); c < bestCost)
            best = x, bestCost = c;
    if (!(bestCost < HUGE_VAL))
        return std::nullopt;
    // The best step with its pose refined in full, then a golden-section
    // search within a step either side of it.
    bestCost = cost(best);
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = best - step, b = best + step;
    double x1 = b - g * (b - a), x2 = a + g * (b - a);
    double c1 = cost(x1), c2 = cost(x2);
    for (int i = 0; i < 8; ++i) {
        if (c1 < c2) {
            b = x2, x2 = x1, c2 = c1, x1 = b - g * (b - a);
            c1 = cost(x1);
        } else {
            a = x1, x1 = x2, c1 = c2, x2 = a + g * (b - a);
            c2 = cost(x2);
        }
    }
    if (std::min(c1, c2) < bestCost)
        best = c1 < c2 ? x1 : x2, bestCost = std::min(c1, c2);
    return FocalEstimate{std::exp(best), bestCost, costAtFocal(matches, *h, found.focal)};
}

// The same picture found with a camera of another focal length.
std::optional<Found> detectAgain(Detection& detection, const vt::Frame& frame, const vt::Camera& camera,
                                 const Found& found, double focal) {
    vt::Camera estimated = camera;
    estimated.fx = estimated.fy = focal;
    for (Found& again : detectWith(detection, frame, estimated))
        // Each search rebuilds the model it reports: its name tells it.
        if (again.result.model->metaData() == found.result.model->metaData() &&
            again.result.pose.which() == vt::kPoseSE3) {
            again.estimated = true;
            return std::move(again);
        }
    return std::nullopt;
}

// The detection found again with the focal length its matches tell, where
// the default camera's rigid pose explains them clearly worse than that
// focal length's, and the new detection's pose explains the matches of both
// clearly better than the default's does. Empty where the default stands.
std::optional<Found> withEstimatedFocal(Detection& detection, const vt::Frame& frame, const vt::Camera& camera,
                                        const Found& found) {
    if (found.result.pose.which() != vt::kPoseSE3)
        return std::nullopt;
    const std::optional<FocalEstimate> estimate = estimateFocal(found);
    if (!estimate || !clearlyBetter(estimate->cost, estimate->costAtCamera, found.inliers.size(), kSearchAgainEvidence))
        return std::nullopt;
    std::optional<Found> again = detectAgain(detection, frame, camera, found, estimate->focal);
    if (!again)
        return std::nullopt;
    // The first detection's matches were chosen through the default camera:
    // the new detection's may tell the focal length more closely.
    if (const std::optional<FocalEstimate> closer = estimateFocal(*again);
        closer && std::fabs(closer->focal / again->focal - 1) > kRefocusShare)
        if (std::optional<Found> third = detectAgain(detection, frame, camera, found, closer->focal)) {
            const std::vector<PixelMatch> shared = pixelMatches(*again, *third);
            if (fitCost(*third, shared) < fitCost(*again, shared))
                again = std::move(third);
        }
    const std::vector<PixelMatch> both = pixelMatches(found, *again);
    if (!clearlyBetter(fitCost(*again, both), fitCost(found, both), both.size(), kTakeEvidence))
        return std::nullopt;
    return again;
}

// The detections of a frame. Where the focal length is not given, each
// detection starts from the default camera and may be found again with the
// focal length its matches tell.
std::vector<Found> detectFrame(Detection& detection, const vt::Frame& frame, const vt::Camera& camera,
                               bool focalGiven) {
    std::vector<Found> found = detectWith(detection, frame, camera);
    if (focalGiven)
        return found;
    for (Found& f : found)
        if (std::optional<Found> estimated = withEstimatedFocal(detection, frame, camera, f))
            f = std::move(*estimated);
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
    const std::vector<Found> detections = detectFrame(detection, frame, input.camera, arguments.focal > 0);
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
