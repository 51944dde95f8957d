#include "vision/visualtracking/posetracker/modeltrackerimpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vision/visualtracking/posetracker/modeltrackerfactory.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"

namespace orvanta::vision::tracking {
namespace {

using lumora::tools::GreyPicture;
using numerics::SE3;
using numerics::Vector;
using testsupport::RenderOptions;
using testsupport::SequenceFrame;
using testsupport::SequenceRenderer;

const Camera kImplCamera{600, 600, 319.5, 239.5};
constexpr double kFps = 30.0;
// The picture trained as a print 0.2 units wide.
constexpr double kUnitsPerPixel = 0.2 / 320;

struct Trained {
    explicit Trained(double unitsPerPixel = kUnitsPerPixel)
        : model(testsupport::loadPictureModel(testsupport::trainPictureModel(picture, false, unitsPerPixel))),
          renderer{picture, lumora::tools::makeTestPicture(640, 480, 99), kImplCamera, unitsPerPixel} {}
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    std::shared_ptr<WorldModelHIP> model;
    SequenceRenderer renderer;
};

const Trained& trained() {
    static const Trained t;
    return t;
}

// The same picture trained at one unit per picture pixel, the model
// builder's default.
const Trained& trainedInPixels() {
    static const Trained t(1.0);
    return t;
}

// The picture trained with OSID or HOG features, once per kind.
std::shared_ptr<const TrackableModel> histogramModel(lumora::tools::ModelKind kind) {
    static std::shared_ptr<HistWorldModel> models[2];
    const bool osid = kind == lumora::tools::ModelKind::OSID;
    std::shared_ptr<HistWorldModel>& model = models[osid ? 0 : 1];
    if (!model) {
        lumora::tools::TrainingOptions options = lumora::tools::histogramTrainingOptions();
        options.modelUnitsPerPixel = kUnitsPerPixel;
        model = testsupport::loadHistPictureModel(lumora::tools::trainModel(trained().picture, kind, options),
                                                  osid ? kFeatureTypeOSID : kFeatureTypeHOG);
    }
    return model->getTrackableModel();
}

struct NamedModel {
    const char* name;
    std::shared_ptr<const TrackableModel> model;
};

using Motion = std::function<SE3<float>(double time)>;

SE3<float> centred(double spin, double tilt, double x, double y, double depth) {
    return trained().renderer.centrePose(testsupport::spinTilt(spin, tilt),
                                         Vector<3, float>(float(x), float(y), float(depth)));
}

// The scene seen by a camera turned by `yaw` about its vertical axis (a pan):
// the scene turns the other way about the camera's centre.
SE3<float> panned(double yaw, const SE3<float>& pose) {
    const float c = float(std::cos(yaw)), s = float(std::sin(yaw));
    const numerics::SO3<float> turn(numerics::Matrix<3, 3, float>(c, 0, -s, 0, 1, 0, s, 0, c));
    return SE3<float>(turn, Vector<3, float>(0, 0, 0)) * pose;
}

struct RunResult {
    std::vector<double> errors; // per frame with a valid pose: largest corner error, pixels
    int framesInView = 0;
    int validFramesInView = 0;
    std::vector<int> validity; // per frame
    std::vector<int> inliers;
    std::vector<std::array<std::array<double, 2>, 4>> corners;
    std::vector<std::array<std::array<double, 2>, 4>> truth; // per frame
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return INFINITY;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(std::ceil(p * double(values.size()))) - 1);
    return values[index];
}

// The tracker starts from the true pose of the first frame; with a detector,
// from the pose of the first frame in which the detector finds the picture,
// as the tracker runtime starts it (frames before that count as not valid).
RunResult runSequenceOf(const std::shared_ptr<const TrackableModel>& model, const Motion& motion, unsigned frames,
                        bool withGyro, const RenderOptions& base,
                        const std::function<void(RenderOptions&, unsigned)>& perFrame = {}, double timeOffset = 0.0,
                        const std::function<bool(const SequenceFrame&, SE3<float>&)>& detect = {},
                        const Trained& t = trained()) {
    std::shared_ptr<ModelTracker> tracker =
        detect ? nullptr : createModelTracker(model, kImplCamera, PoseVariant(motion(0.0)), 1, 0);
    RunResult result;
    for (unsigned i = 0; i < frames; ++i) {
        RenderOptions options = base;
        options.seed = base.seed + i;
        if (perFrame)
            perFrame(options, i);
        const SequenceFrame frame = t.renderer.render(motion, i, kFps, options);
        SE3<float> detected;
        if (!tracker && detect(frame, detected))
            tracker = createModelTracker(model, kImplCamera, PoseVariant(detected), 1, 0);
        if (tracker)
            tracker->update(frame.image.view(), withGyro ? &frame.gyro : nullptr, nullptr, timeOffset + frame.time);
        const bool valid = tracker && tracker->hasValidPose();
        result.validity.push_back(valid);
        result.inliers.push_back(tracker ? int(tracker->getInliers().size()) : 0);
        result.framesInView += frame.inView;
        std::array<std::array<double, 2>, 4> corners{};
        if (valid) {
            double tracked[4][2];
            t.renderer.projectCorners(boost::get<SE3<float>>(tracker->getPoseVariant()), tracked);
            for (int c = 0; c < 4; ++c)
                corners[size_t(c)] = {tracked[c][0], tracked[c][1]};
            if (frame.inView) {
                ++result.validFramesInView;
                result.errors.push_back(testsupport::largestCornerError(tracked, frame.corners));
            }
        }
        result.corners.push_back(corners);
        std::array<std::array<double, 2>, 4> truth{};
        for (int c = 0; c < 4; ++c)
            truth[size_t(c)] = {frame.corners[c][0], frame.corners[c][1]};
        result.truth.push_back(truth);
    }
    return result;
}

RunResult runSequence(const Motion& motion, unsigned frames, bool withGyro, const RenderOptions& base,
                      const std::function<void(RenderOptions&, unsigned)>& perFrame = {}, double timeOffset = 0.0) {
    return runSequenceOf(trained().model->getTrackableModel(), motion, frames, withGyro, base, perFrame, timeOffset);
}

struct MotionCase {
    std::string name;
    Motion motion;
    unsigned frames;
    // Largest median and 95th percentile of the corner errors, pixels,
    // without gyro and with it.
    double median[2] = {1.5, 1.5};
    double p95[2] = {3.0, 3.0};
};

// Pans, a spin, a tilt from facing the camera to maxTilt and a zoom.
std::vector<MotionCase> motionTable(double maxTilt) {
    const double depth = trained().renderer.depthForWidth(240);
    const double near = trained().renderer.depthForWidth(300);
    char tilt[40];
    std::snprintf(tilt, sizeof tilt, "tilt 0 to %.0f degrees", maxTilt * 180 / M_PI);
    return {
        // 5 pixels a frame.
        {"slow pan", [=](double t) { return panned(-0.15 + 0.25 * t, centred(0, 0, 0, 0, depth)); }, 40},
        {"pan at 60 px per frame",
         [=](double t) {
             // Back and forth, at 60 pixels a frame through the middle.
             const double amplitude = 0.3, rate = 60.0 / kImplCamera.fx * kFps;
             return panned(amplitude * std::sin(rate / amplitude * t), centred(0, 0, 0, 0, depth));
         },
         30},
        {"spin 90 degrees a second", [=](double t) { return centred(M_PI / 2 * t, 0, 0, 0, depth); }, 60},
        {tilt, [=](double t) { return centred(0, std::min(1.0, t / 1.5) * maxTilt, 0, 0, near); }, 50},
        {"zoom x2 then x0.5",
         [=](double t) {
             // Twice the size at 1 s, half the size at 3 s.
             const double scale = t < 1 ? std::pow(2.0, t) : std::pow(2.0, 1 - (t - 1));
             return centred(0, 0, 0, 0, near / scale);
         },
         91},
    };
}

void checkMotionTable(const std::shared_ptr<const TrackableModel>& model, const std::string& kind,
                      const std::vector<MotionCase>& cases) {
    for (const MotionCase& c : cases)
        for (const bool gyro : {false, true}) {
            const std::string name = kind + c.name + (gyro ? " with gyro" : " without gyro");
            SCOPED_TRACE(name);
            const RunResult r = runSequenceOf(model, c.motion, c.frames, gyro, RenderOptions{});
            const double median = percentile(r.errors, 0.5), p95 = percentile(r.errors, 0.95);
            std::printf("%-42s median %.2f px, 95th %.2f px, max %.2f px, valid %d of %d in view\n", name.c_str(),
                        median, p95, percentile(r.errors, 1.0), r.validFramesInView, r.framesInView);
            // The first frame only acquires; every later frame in view is valid.
            EXPECT_GE(r.validFramesInView, r.framesInView - 1);
            EXPECT_LE(median, c.median[gyro]);
            EXPECT_LE(p95, c.p95[gyro]);
        }
}

// A repetitive picture's corners each match it in several places.
TEST(ShareOfAmbiguousCorners, CountsTheCornersMatchingModelPointsFarApart) {
    const auto match = [](float x, float y, uint32_t level, float modelX, float modelY) {
        PointFeatureMatch m;
        m.imagePoint[0] = x;
        m.imagePoint[1] = y;
        m.pyramidLevel = level;
        m.modelPoint[0] = modelX;
        m.modelPoint[1] = modelY;
        return m;
    };
    struct Case {
        const char* name;
        std::vector<PointFeatureMatch> matches;
        double share;
    };
    const Case cases[] = {
        {"no matches", {}, 0.0},
        {"a match a corner", {match(0.1f, 0.2f, 0, 5, 5), match(0.3f, 0.2f, 0, 50, 5)}, 0.0},
        {"a corner matching two places apart, another two places near",
         {match(0.1f, 0.2f, 0, 5, 5), match(0.3f, 0.2f, 0, 5, 5), match(0.1f, 0.2f, 0, 17, 5),
          match(0.3f, 0.2f, 0, 9, 5)},
         0.5},
        {"one image point on two levels is two corners",
         {match(0.1f, 0.2f, 0, 5, 5), match(0.1f, 0.2f, 1, 40, 40), match(0.1f, 0.2f, 1, 5, 5)},
         0.5},
        {"a place apart along y counts", {match(0.1f, 0.2f, 2, 0, 0), match(0.1f, 0.2f, 2, 0, 10.5f)}, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(shareOfAmbiguousCorners(c.matches, 10.0f), c.share) << c.name;
}

TEST(ModelTrackerSE3, FollowsATableOfMotionsWithAndWithoutGyro) {
    checkMotionTable(trained().model->getTrackableModel(), "", motionTable(M_PI / 3));
}

// The same picture trained with OSID and with HOG features, to 45 degrees
// of tilt.
TEST(ModelTrackerSE3, FollowsHistogramModelsThroughATableOfMotions) {
    checkMotionTable(histogramModel(lumora::tools::ModelKind::OSID), "OSID ", motionTable(M_PI / 4));
    checkMotionTable(histogramModel(lumora::tools::ModelKind::HOG), "HOG ", motionTable(M_PI / 4));
}

// A picture sliding into the view from each edge of the frame, facing the
// camera and tilted: the first lock is made from a part of the picture, and
// the tracker must not keep what that partial view got wrong. Within 5
// frames after the picture is wholly in view its corners are within 2 px,
// and stay within the motion table's bounds; no pose reported before then is
// more than 10 px off.
void checkEntering(const Trained& t, const std::string& kind);

// The picture is trained as a print 0.2 units wide and, as the model builder
// trains by default, at one unit per picture pixel.
TEST(ModelTrackerSE3, APictureEnteringFromAnEdgeIsTrackedWithoutALastingOffset) {
    for (const Trained* scene : {&trained(), &trainedInPixels()})
        checkEntering(*scene, scene == &trained() ? "" : "pixel units, ");
}

void checkEntering(const Trained& t, const std::string& kind) {
    const double depth = t.renderer.depthForWidth(240);
    // 240 frame pixels are the picture's 320 pixels at this depth; the
    // picture is 240 x 180.
    const double unitsPerFramePixel = t.renderer.unitsPerPixel() * 320 / 240;
    const auto ease = [](double u) {
        u = std::clamp(u, 0.0, 1.0);
        return u * u * (3 - 2 * u);
    };
    struct Edge {
        const char* name;
        double dx, dy; // where the picture's centre starts, frame pixels from the middle
    };
    // Just outside the frame: half the frame plus half the picture, and a bit.
    const Edge edges[] = {{"left", -450, 0}, {"right", 450, 0}, {"top", 0, -345}, {"bottom", 0, 345}};
    struct View {
        const char* name;
        double spin, tilt;
    };
    const View views[] = {{"face-on", 0.0, 0.0}, {"tilted", 0.4, 0.7}};
    constexpr unsigned kFrames = 75;
    constexpr unsigned kSettleFrames = 5;
    VisualTrackingModelDatabase database;
    database.add(t.model, false);
    VisualTrackingModelDetector detector(nullptr);
    const auto detectFirst = [&](const SequenceFrame& frame, SE3<float>& pose) {
        const Frame view{640, 480, 640, frame.image.pixels.data(), nullptr, 0};
        const std::vector<DetectionResult> found = testsupport::detectAll(detector, database, view, kImplCamera);
        if (found.empty() || found[0].pose.which() != kPoseSE3)
            return false;
        pose = boost::get<SE3<float>>(found[0].pose);
        if (std::getenv("LUMORA_TRACE_ENTERING")) {
            double c[4][2];
            t.renderer.projectCorners(pose, c);
            std::printf("  DETECTED error %.2f corner (%.0f %.0f) truth (%.0f %.0f) inliers %zu\n",
                        testsupport::largestCornerError(c, frame.corners), c[0][0], c[0][1], frame.corners[0][0],
                        frame.corners[0][1], size_t(found[0].numInliers));
        }
        return true;
    };
    for (const Edge& edge : edges)
        for (const View& view : views)
            for (const bool gyro : {false, true}) {
                const std::string name = kind + "entering from the " + edge.name + ", " + view.name +
                                         (gyro ? ", with gyro" : ", without gyro");
                SCOPED_TRACE(name);
                // In over 1.5 s (at most 12 pixels a frame), then still for a second.
                const Motion motion = [=, &t](double time) {
                    const double k = 1.0 - ease(time / 1.5);
                    return t.renderer.centrePose(testsupport::spinTilt(view.spin, view.tilt),
                                                 Vector<3, float>(float(edge.dx * k * unitsPerFramePixel),
                                                                  float(edge.dy * k * unitsPerFramePixel),
                                                                  float(depth)));
                };
                const RunResult r = runSequenceOf(t.model->getTrackableModel(), motion, kFrames, gyro, RenderOptions{},
                                                  {}, 0.0, detectFirst, t);
                // The first frame with the picture wholly in view.
                int whole = -1;
                for (unsigned i = 0; i < kFrames && whole < 0; ++i) {
                    double truth[4][2];
                    t.renderer.projectCorners(motion(i / kFps), truth);
                    bool inside = true;
                    for (const auto& c : truth)
                        inside = inside && c[0] >= 0 && c[0] <= 640 && c[1] >= 0 && c[1] <= 480;
                    if (inside)
                        whole = int(i);
                }
                ASSERT_GE(whole, 0);
                // Errors of the frames after the settling ones.
                double worstSettled = 0, worstBefore = 0, worstValid = 0;
                std::vector<double> settled;
                int lock = -1;
                for (unsigned i = 0; i < kFrames; ++i) {
                    if (!r.validity[i])
                        continue;
                    if (lock < 0)
                        lock = int(i);
                    double tracked[4][2], truth[4][2];
                    for (int k = 0; k < 4; ++k)
                        for (int a = 0; a < 2; ++a) {
                            tracked[k][a] = r.corners[i][size_t(k)][size_t(a)];
                            truth[k][a] = r.truth[i][size_t(k)][size_t(a)];
                        }
                    const double error = testsupport::largestCornerError(tracked, truth);
                    worstValid = std::max(worstValid, error);
                    if (int(i) >= whole + int(kSettleFrames)) {
                        worstSettled = std::max(worstSettled, error);
                        settled.push_back(error);
                    } else if (int(i) >= whole)
                        worstBefore = std::max(worstBefore, error);
                }
                if (std::getenv("LUMORA_TRACE_ENTERING"))
                    for (unsigned i = 0; i < kFrames; ++i) {
                        double tracked[4][2], truth[4][2];
                        for (int k = 0; k < 4; ++k)
                            for (int a = 0; a < 2; ++a) {
                                tracked[k][a] = r.corners[i][size_t(k)][size_t(a)];
                                truth[k][a] = r.truth[i][size_t(k)][size_t(a)];
                            }
                        std::printf(
                            "  frame %2u valid %d inliers %3d error %.2f tracked (%.0f %.0f) truth (%.0f %.0f)\n", i,
                            r.validity[i], r.inliers[i], testsupport::largestCornerError(tracked, truth), tracked[0][0],
                            tracked[0][1], truth[0][0], truth[0][1]);
                    }
                // The table's bounds, from the settled frames on.
                const double median = percentile(settled, 0.5), p95 = percentile(settled, 0.95);
                std::printf("%-58s lock %2d, whole %2d, worst %.2f px in the 5 frames, %.2f px after, %.2f px "
                            "while valid; median %.2f, 95th %.2f px; valid %d of %d in view\n",
                            name.c_str(), lock, whole, worstBefore, worstSettled, worstValid, median, p95,
                            r.validFramesInView, r.framesInView);
                EXPECT_GE(lock, 0);
                EXPECT_LE(lock, whole + 1);
                EXPECT_LE(worstSettled, 2.0);
                // A pose reported while the picture is still coming in shows
                // it where it is, not elsewhere.
                EXPECT_LE(worstValid, 10.0);
                EXPECT_GE(r.validFramesInView, r.framesInView);
                EXPECT_LE(median, 1.5);
                EXPECT_LE(p95, 3.0);
            }
}

// The corners of the tracked pose, as frames in view see them.
struct CornerStatistics {
    double rmsJitter = 0; // about the corners' own mean
    double bias = 0;      // of the mean from the truth
};

TEST(ModelTrackerSE3, AStillPictureUnderNoiseBarelyMoves) {
    const double depth = trained().renderer.depthForWidth(240);
    const Motion still = [=](double) { return centred(0.1, 0.2, 0, 0, depth); };
    RenderOptions options;
    options.noiseSigma = 2.0;
    const RunResult r = runSequence(still, 150, false, options);
    ASSERT_GE(r.validFramesInView, 149);
    // Jitter and bias over the frames after the first second.
    double truth[4][2];
    trained().renderer.projectCorners(still(0), truth);
    double mean[4][2] = {};
    int n = 0;
    for (size_t f = 30; f < r.corners.size(); ++f, ++n)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 2; ++k)
                mean[c][k] += r.corners[f][size_t(c)][size_t(k)];
    double squares = 0, bias = 0;
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k)
            mean[c][k] /= n;
    for (size_t f = 30; f < r.corners.size(); ++f)
        for (int c = 0; c < 4; ++c)
            squares += std::pow(r.corners[f][size_t(c)][0] - mean[c][0], 2) +
                       std::pow(r.corners[f][size_t(c)][1] - mean[c][1], 2);
    for (int c = 0; c < 4; ++c)
        bias = std::max(bias, std::hypot(mean[c][0] - truth[c][0], mean[c][1] - truth[c][1]));
    const double jitter = std::sqrt(squares / (4.0 * n));
    std::printf("still, noise sigma 2: corner jitter %.3f px rms, bias %.2f px\n", jitter, bias);
    EXPECT_LE(jitter, 0.5);
    EXPECT_LE(bias, 1.5);
}

TEST(ModelTrackerSE3, APictureLeavingTheViewIsReportedInvalidAtOnce) {
    const double depth = trained().renderer.depthForWidth(240);
    // 240 pixels are 0.2 units at this depth.
    const double unitsPerFramePixel = 0.2 / 240;
    const auto ease = [](double t, double from, double to) {
        const double u = std::clamp((t - from) / (to - from), 0.0, 1.0);
        return u * u * (3 - 2 * u);
    };
    struct Case {
        const char* name;
        Motion motion;
        unsigned frames;
    };
    const std::vector<Case> cases = {
        // Still for 0.3 s, then out to the right at up to 72 pixels a frame,
        // as a hand sweeps the camera away.
        {"swept out to the right",
         [=](double t) { return centred(0, 0, 720 * unitsPerFramePixel * ease(t, 0.3, 0.8), 0, depth); }, 36},
        {"drifting out to the left at 10 px per frame",
         [=](double t) { return centred(0, 0, -300 * unitsPerFramePixel * t, 0, depth); }, 55},
        {"out through the bottom at 30 px per frame",
         [=](double t) { return centred(0.3, 0, 0, 900 * unitsPerFramePixel * std::max(0.0, t - 0.2), depth); }, 30},
        // The camera turns at 1 radian a second, 20 pixels a frame.
        {"camera panning away", [=](double t) { return panned(std::max(0.0, t - 0.2), centred(0, 0, 0, 0, depth)); },
         40},
    };
    // Bridging may hold a frame or two while the filter's estimate of the
    // motion catches up with the truth.
    constexpr int kMostFramesValidAfterLeaving = 2;
    for (const Case& c : cases)
        for (const bool gyro : {false, true}) {
            const std::string name = std::string(c.name) + (gyro ? " with gyro" : " without gyro");
            SCOPED_TRACE(name);
            const RunResult r = runSequence(c.motion, c.frames, gyro, RenderOptions{});
            int gone = -1, lastValid = -1;
            double worst = 0.0;
            for (size_t i = 0; i < r.validity.size(); ++i) {
                double truth[4][2], tracked[4][2];
                for (int k = 0; k < 4; ++k)
                    for (int a = 0; a < 2; ++a) {
                        truth[k][a] = r.truth[i][size_t(k)][size_t(a)];
                        tracked[k][a] = r.corners[i][size_t(k)][size_t(a)];
                    }
                if (gone < 0 && testsupport::goneFromView(truth))
                    gone = int(i);
                if (!r.validity[i])
                    continue;
                lastValid = int(i);
                // A valid outline is on the picture: less than half its 240
                // pixels away from where the picture is.
                const double error = testsupport::largestCornerError(tracked, truth);
                worst = std::max(worst, error);
                EXPECT_FALSE(testsupport::goneFromView(truth)) << "frame " << i;
                EXPECT_LT(error, 120.0) << "frame " << i;
            }
            std::printf("%-56s gone at %d, last valid %d, worst valid corner %.1f px, valid %d of %d in view\n",
                        name.c_str(), gone, lastValid, worst, r.validFramesInView, r.framesInView);
            ASSERT_GE(gone, 0) << "the motion must take the picture out of view";
            EXPECT_LT(lastValid, gone + kMostFramesValidAfterLeaving) << "gone at frame " << gone;
            // Followed while wholly in view.
            EXPECT_GE(r.validFramesInView, r.framesInView - 1);
        }
}

// A steady pan, fast enough that the last frame's pose lies 20 to 40 pixels
// behind the picture, with the motion blur of a 1/60 s exposure: no pose is
// reported off the picture (10 px), and each is reported in all but one of
// the frames in view, within 5 px at the 95th percentile. The blur leaves
// few corners at the nominal threshold: so matched, the 40 px pan was
// reported in 2 and 3 of its 7 frames in view.
TEST(ModelTrackerSE3, FollowsASteadyFastPanAcrossTheView) {
    const double depth = trained().renderer.depthForWidth(200);
    for (const double pixelsPerFrame : {20.0, 30.0, 40.0})
        for (const bool gyro : {false, true}) {
            const std::string name = std::to_string(int(pixelsPerFrame)) + " px per frame" +
                                     (gyro ? " with gyro" : " without gyro");
            SCOPED_TRACE(name);
            const double rate = pixelsPerFrame / kImplCamera.fx * kFps;
            // From the left of the view to its right at a steady rate.
            const Motion motion = [=](double t) { return panned(0.25 - rate * t, centred(0, 0, 0, 0, depth)); };
            const unsigned frames = unsigned(0.5 / (rate / kFps));
            std::shared_ptr<ModelTracker> tracker =
                createModelTracker(trained().model->getTrackableModel(), kImplCamera, PoseVariant(motion(0.0)), 1, 0);
            std::vector<double> errors;
            int inView = 0, reported = 0;
            for (unsigned i = 0; i < frames; ++i) {
                RenderOptions options;
                options.seed = 1 + i;
                options.exposure = 0.5;
                const SequenceFrame frame = trained().renderer.render(motion, i, kFps, options);
                tracker->update(frame.image.view(), gyro ? &frame.gyro : nullptr, nullptr, frame.time);
                inView += frame.inView;
                if (!tracker->poseMeasured())
                    continue;
                double tracked[4][2];
                trained().renderer.projectCorners(boost::get<SE3<float>>(tracker->getPoseVariant()), tracked);
                const double error = testsupport::largestCornerError(tracked, frame.corners);
                EXPECT_LT(error, 10.0) << "frame " << i;
                if (frame.inView) {
                    ++reported;
                    errors.push_back(error);
                }
            }
            std::printf("%-32s median %.2f px, 95th %.2f px, reported %d of %d in view\n", name.c_str(),
                        percentile(errors, 0.5), percentile(errors, 0.95), reported, inView);
            EXPECT_GE(reported + 1, inView);
            EXPECT_LE(percentile(errors, 0.95), 5.0);
        }
}

// A small picture held steady goes over to the full-size frame after a few
// frames and is followed there more closely; one that pans at 10 px a frame
// stays on the halved frame, and one that starts to move after it was held
// goes back to it at once.
TEST(ModelTrackerSE3, APictureHeldSteadyIsTrackedOnTheFullSizeFrame) {
    using Impl = ModelTrackerImpl<SE3<float>>;
    const double depth = trained().renderer.depthForWidth(150);
    const double panRate = 10.0 / kImplCamera.fx * kFps;
    struct Case {
        const char* name;
        Motion motion;
        unsigned firstFullSize; // the first frame tracked on level 0; 0: none
        unsigned backToHalved;  // the first frame back on level 1 after it; 0: none
        unsigned frames;        // all with the picture whole in view
    };
    const Motion still = [=](double) { return centred(0.1, 0.3, 0, 0, depth); };
    const Motion panning = [=](double t) { return panned(0.1 - panRate * t, centred(0.1, 0.3, 0, 0, depth)); };
    // Held for a second, then panned as above.
    const Motion startsMoving = [=](double t) { return t < 1.0 ? still(t) : panning(t - 1.0); };
    const Case cases[] = {
        {"held still", still, 3, 0, 45}, {"panned", panning, 0, 0, 30}, {"held, then panned", startsMoving, 3, 31, 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ModelTracker> tracker =
            createModelTracker(trained().model->getTrackableModel(), kImplCamera, PoseVariant(c.motion(0.0)), 1, 0);
        auto* impl = dynamic_cast<Impl*>(tracker.get());
        ASSERT_NE(impl, nullptr);
        unsigned firstFullSize = 0, backToHalved = 0;
        std::vector<double> fullSizeErrors;
        for (unsigned i = 0; i < c.frames; ++i) {
            RenderOptions options;
            options.seed = 7 + i;
            options.noiseSigma = 2.0;
            const SequenceFrame frame = trained().renderer.render(c.motion, i, kFps, options);
            tracker->update(frame.image.view(), nullptr, nullptr, frame.time);
            ASSERT_TRUE(tracker->hasValidPose()) << "frame " << i;
            if (impl->trackingLevel() == 0 && firstFullSize == 0)
                firstFullSize = i;
            if (impl->trackingLevel() == 1 && firstFullSize != 0 && backToHalved == 0)
                backToHalved = i;
            if (impl->trackingLevel() == 0 && i >= 10) {
                double tracked[4][2];
                trained().renderer.projectCorners(boost::get<SE3<float>>(tracker->getPoseVariant()), tracked);
                fullSizeErrors.push_back(testsupport::largestCornerError(tracked, frame.corners));
            }
        }
        EXPECT_EQ(firstFullSize, c.firstFullSize);
        EXPECT_EQ(backToHalved, c.backToHalved);
        if (!fullSizeErrors.empty()) {
            std::printf("%-18s on the full-size frame: corner error median %.2f px, worst %.2f px\n", c.name,
                        percentile(fullSizeErrors, 0.5), percentile(fullSizeErrors, 1.0));
            EXPECT_LE(percentile(fullSizeErrors, 0.5), 0.5);
        }
    }
}

TEST(ModelTrackerSE3, CameraClocksFarFromZeroTrackLikeClocksNearIt) {
    const double depth = trained().renderer.depthForWidth(240);
    const Motion spin = [=](double t) { return centred(M_PI / 2 * t, 0, 0, 0, depth); };
    const RunResult nearZero = runSequence(spin, 20, false, RenderOptions{});
    const RunResult farFromZero = runSequence(spin, 20, false, RenderOptions{}, {}, 1.0e6);
    EXPECT_EQ(farFromZero.validity, nearZero.validity);
    ASSERT_EQ(farFromZero.errors.size(), nearZero.errors.size());
    for (size_t i = 0; i < nearZero.errors.size(); ++i)
        EXPECT_NEAR(farFromZero.errors[i], nearZero.errors[i], 0.05) << "frame " << i;
}

TEST(ModelTrackerSE3, Occlusion) {
    const Trained& t = trained();
    const double depth = t.renderer.depthForWidth(240);
    const Motion spin = [=](double time) { return centred(M_PI / 4 * time, 0, 0, 0, depth); };
    // The picture's bounding box in the frame.
    auto pictureBox = [&](unsigned frame, double& x0, double& y0, double& x1, double& y1) {
        double corners[4][2];
        t.renderer.projectCorners(spin(frame / kFps), corners);
        x0 = y0 = 1e9;
        x1 = y1 = -1e9;
        for (auto& c : corners) {
            x0 = std::min(x0, c[0]);
            y0 = std::min(y0, c[1]);
            x1 = std::max(x1, c[0]);
            y1 = std::max(y1, c[1]);
        }
    };

    {
        SCOPED_TRACE("a patch over 40 % of the picture, sweeping across it");
        const RunResult r = runSequence(spin, 60, false, RenderOptions{}, [&](RenderOptions& o, unsigned frame) {
            if (frame < 10)
                return;
            double x0, y0, x1, y1;
            pictureBox(frame, x0, y0, x1, y1);
            const double width = 0.4 * (x1 - x0), travel = (x1 - x0) - width;
            const double phase = std::fmod((frame - 10) / 25.0, 2.0);
            const double offset = travel * (phase < 1 ? phase : 2 - phase);
            o.occluders.push_back({x0 + offset, y0 - 20, width, y1 - y0 + 40});
        });
        std::printf("40 %% moving cover: 95th %.2f px, valid %d of %d\n", percentile(r.errors, 0.95),
                    r.validFramesInView, r.framesInView);
        EXPECT_GE(r.validFramesInView, r.framesInView - 1);
        EXPECT_LE(percentile(r.errors, 0.95), 4.0);
    }

    auto fullCover = [&](unsigned first, unsigned count) {
        return [=](RenderOptions& o, unsigned frame) {
            if (frame >= first && frame < first + count) {
                double x0, y0, x1, y1;
                pictureBox(frame, x0, y0, x1, y1);
                o.occluders.push_back({x0 - 20, y0 - 20, x1 - x0 + 40, y1 - y0 + 40});
            }
        };
    };
    {
        SCOPED_TRACE("covered whole for 0.3 s");
        const std::shared_ptr<ModelTracker> tracker =
            createModelTracker(t.model->getTrackableModel(), kImplCamera, PoseVariant(spin(0)), 1, 0);
        const unsigned first = 20, count = 9;
        const auto cover = fullCover(first, count);
        int relockedAt = -1;
        for (unsigned i = 0; i < first + count + 10; ++i) {
            RenderOptions o;
            o.seed = i + 1;
            cover(o, i);
            const SequenceFrame frame = t.renderer.render(spin, i, kFps, o);
            tracker->update(frame.image.view(), nullptr, nullptr, frame.time);
            if (i > 0) {
                EXPECT_TRUE(tracker->hasValidPose()) << "frame " << i;
            }
            if (i >= first + count && relockedAt < 0 && tracker->getInliers().size() >= 20) {
                double tracked[4][2];
                t.renderer.projectCorners(boost::get<SE3<float>>(tracker->getPoseVariant()), tracked);
                if (testsupport::largestCornerError(tracked, frame.corners) < 3.0)
                    relockedAt = int(i - (first + count));
            }
        }
        std::printf("0.3 s full cover: locked again %d frames after it ends\n", relockedAt);
        EXPECT_GE(relockedAt, 0);
        EXPECT_LT(relockedAt, 2);
    }
    {
        SCOPED_TRACE("covered whole for 0.7 s");
        const std::shared_ptr<ModelTracker> tracker =
            createModelTracker(t.model->getTrackableModel(), kImplCamera, PoseVariant(spin(0)), 1, 0);
        auto* impl = dynamic_cast<ModelTrackerImpl<SE3<float>>*>(tracker.get());
        ASSERT_NE(impl, nullptr);
        const unsigned first = 20, count = 21;
        const auto cover = fullCover(first, count);
        // The picture stands still behind the cover, so that it reappears
        // where it was lost.
        const Motion stopped = [=](double time) { return spin(std::min(time, first / kFps)); };
        bool lost = false;
        for (unsigned i = 0; i < first + count + 3; ++i) {
            RenderOptions o;
            o.seed = i + 1;
            cover(o, i);
            const SequenceFrame frame = t.renderer.render(stopped, i, kFps, o);
            tracker->update(frame.image.view(), nullptr, nullptr, frame.time);
            if (i == first + count - 1) {
                lost = impl->state() == ModelTrackerImpl<SE3<float>>::kLost;
                EXPECT_FALSE(tracker->hasValidPose());
            }
        }
        EXPECT_TRUE(lost);
        // Uncovered where it was lost: found again.
        EXPECT_TRUE(tracker->hasValidPose());
    }
}

// The plane-to-image homography of a pose, in normalised coordinates.
numerics::Homography<float> homographyOf(const SE3<float>& pose) {
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    return numerics::Homography<float>(
        numerics::Matrix<3, 3, float>(R[0][0], R[0][1], t[0], R[1][0], R[1][1], t[1], R[2][0], R[2][1], t[2]));
}

// HIP, OSID and HOG models of the picture.
TEST(ModelTrackerHomography, FollowsASpinningPannedPicture) {
    const Trained& t = trained();
    const double depth = t.renderer.depthForWidth(240);
    const Motion motion = [=](double time) {
        return panned(-0.1 + 0.2 * time, centred(M_PI / 4 * time, 0.3, 0, 0, depth));
    };
    for (const NamedModel& m : {NamedModel{"HIP", t.model->getTrackableModel()},
                                NamedModel{"OSID", histogramModel(lumora::tools::ModelKind::OSID)},
                                NamedModel{"HOG", histogramModel(lumora::tools::ModelKind::HOG)}}) {
        SCOPED_TRACE(m.name);
        const std::shared_ptr<ModelTracker> tracker =
            createModelTracker(m.model, kImplCamera, PoseVariant(homographyOf(motion(0))), 1, 0);
        std::vector<double> errors;
        int valid = 0;
        const unsigned frames = 40;
        for (unsigned i = 0; i < frames; ++i) {
            RenderOptions options;
            options.seed = i + 1;
            const SequenceFrame frame = t.renderer.render(motion, i, kFps, options);
            tracker->update(frame.image.view(), nullptr, nullptr, frame.time);
            if (!tracker->hasValidPose())
                continue;
            ++valid;
            const auto h = boost::get<numerics::Homography<float>>(tracker->getPoseVariant());
            double tracked[4][2];
            for (int c = 0; c < 4; ++c) {
                const Vector<3, double> corner = t.renderer.modelCorner(c);
                const Vector<2, float> p = h.transformPoint(Vector<2, float>(float(corner[0]), float(corner[1])));
                tracked[c][0] = kImplCamera.fx * p[0] + kImplCamera.cx;
                tracked[c][1] = kImplCamera.fy * p[1] + kImplCamera.cy;
            }
            errors.push_back(testsupport::largestCornerError(tracked, frame.corners));
        }
        std::printf("%s homography: median %.2f px, 95th %.2f px, max %.2f px, valid %d of %u\n", m.name,
                    percentile(errors, 0.5), percentile(errors, 0.95), percentile(errors, 1.0), valid, frames);
        EXPECT_EQ(valid, int(frames));
        EXPECT_LE(percentile(errors, 0.95), 3.0);
    }
}

TEST(ModelTrackerFundamental, InliersLieOnTheirEpipolarLines) {
    const Trained& t = trained();
    const double depth = t.renderer.depthForWidth(240);
    const Motion motion = [=](double time) { return panned(0.1 * time, centred(0.2 * time, 0.3, 0, 0, depth)); };
    for (const NamedModel& m : {NamedModel{"HIP", t.model->getTrackableModel()},
                                NamedModel{"HOG", histogramModel(lumora::tools::ModelKind::HOG)}}) {
        SCOPED_TRACE(m.name);
        const std::shared_ptr<ModelTracker> tracker =
            createModelTracker(m.model, kImplCamera, PoseVariant(FundamentalMatrix<float>()), 1, 0);
        std::vector<double> errors;
        int valid = 0;
        for (unsigned i = 0; i < 10; ++i) {
            RenderOptions options;
            options.seed = i + 1;
            const SequenceFrame frame = t.renderer.render(motion, i, kFps, options);
            tracker->update(frame.image.view(), nullptr, nullptr, frame.time);
            if (!tracker->hasValidPose())
                continue;
            ++valid;
            // A copy: the variant is returned by value and gone after this line.
            const auto F = boost::get<FundamentalMatrix<float>>(tracker->getPoseVariant()).m_matrix;
            for (const WorldImageCorrespondence& c : tracker->getInliers()) {
                // Distance of the image point from the epipolar line F (X, Y, 1), in pixels.
                const double X = c.worldPoint[0], Y = c.worldPoint[1];
                double line[3];
                for (int r = 0; r < 3; ++r)
                    line[r] = F[r][0] * X + F[r][1] * Y + F[r][2];
                const double distance = std::fabs(line[0] * c.imagePoint[0] + line[1] * c.imagePoint[1] + line[2]) /
                                        std::hypot(line[0], line[1]);
                errors.push_back(distance * kImplCamera.fx);
            }
        }
        std::printf("%s fundamental matrix: %d of 10 frames valid, epipolar distance median %.2f px, 95th %.2f px\n",
                    m.name, valid, percentile(errors, 0.5), percentile(errors, 0.95));
        EXPECT_EQ(valid, 10);
        EXPECT_LE(percentile(errors, 0.5), 1.0);
    }
}

// Trackers that read one frame's shared pyramid and key points follow it
// exactly as they do with their own: a rigid one (with gyro, so it also reads
// the coarse reference level) and a homography one on the same frames.
TEST(ModelTrackerSharedFrame, TrackersSharingAFrameTrackAsTheyDoAlone) {
    const Trained& t = trained();
    const double depth = t.renderer.depthForWidth(240);
    const Motion motion = [=](double time) {
        return panned(-0.1 + 0.2 * time, centred(M_PI / 4 * time, 0.3, 0, 0, depth));
    };
    auto makeTrackers = [&] {
        return std::vector<std::shared_ptr<ModelTracker>>{
            createModelTracker(t.model->getTrackableModel(), kImplCamera, PoseVariant(motion(0)), 1, 0),
            createModelTracker(t.model->getTrackableModel(), kImplCamera, PoseVariant(homographyOf(motion(0))), 1, 0)};
    };
    const auto alone = makeTrackers(), sharing = makeTrackers();
    SharedFramePyramid shared;
    int valid = 0;
    for (unsigned i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        RenderOptions options;
        options.seed = i + 1;
        const SequenceFrame frame = t.renderer.render(motion, i, kFps, options);
        shared.bind(frame.image.view(), frame.time);
        for (size_t k = 0; k < alone.size(); ++k) {
            alone[k]->update(frame.image.view(), &frame.gyro, nullptr, frame.time);
            sharing[k]->updateInSharedFrame(shared, &frame.gyro, nullptr, frame.time);
            ASSERT_EQ(sharing[k]->hasValidPose(), alone[k]->hasValidPose());
            valid += alone[k]->hasValidPose();
            const auto& a = alone[k]->getInliers();
            const auto& b = sharing[k]->getInliers();
            ASSERT_EQ(a.size(), b.size());
            for (size_t n = 0; n < a.size(); ++n)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(a[n].imagePoint[c], b[n].imagePoint[c]);
            ASSERT_EQ(alone[k]->getCombinedMatches().size(), sharing[k]->getCombinedMatches().size());
        }
        const auto poseAlone = boost::get<SE3<float>>(alone[0]->getPoseVariant());
        const auto poseShared = boost::get<SE3<float>>(sharing[0]->getPoseVariant());
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(poseAlone.m_translation[r], poseShared.m_translation[r]);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(poseAlone.m_rotation.m_matrix[r][c], poseShared.m_rotation.m_matrix[r][c]);
        }
    }
    EXPECT_GE(valid, 2 * 29);
}

} // namespace
} // namespace orvanta::vision::tracking
