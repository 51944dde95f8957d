#include "vision/visualtracking/posetracker/modeltrackerimpl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>
#include <tuple>
#include <utility>

#include "vision/numerics/projectionjacobian.h"
#include "vision/visualtracking/geometry/poserefinement.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/geometry/refittoinliers.h"
#include "vision/visualtracking/matching/geometrychecks.h"
#include "vision/visualtracking/matching/inliercalculatorbasic.h"
#include "vision/visualtracking/matching/inliercalculatorse3.h"
#include "vision/visualtracking/matching/selectmatches.h"
#include "vision/visualtracking/matching/verificationtests.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"

namespace orvanta::vision::tracking {

using numerics::Homography;
using numerics::SE3;

namespace {

// Bits of the model flags the trackers read.
constexpr uint32_t kFlagPosePlausibility = 0x40;
constexpr unsigned kPrimaryMinimum = 70;
constexpr unsigned kPrimaryMaximum = 100;
// A finest-level RANSAC must find more inliers than this.
constexpr unsigned kFinestLevelMinimum = 8;
constexpr unsigned kPredictionMinimum = 6;
// A first lock this soon after the detection (seconds: two frames at 30 a
// second) starts the filter with the motion since the detection.
constexpr float kMotionFromDetectionSeconds = 0.07f;
// How far (frame pixels, at any corner) such a start may lie from the
// search's pose.
constexpr float kSeededStartPixels = 2.0f;
// The predicted pose settles a frame only when it explains at least one in
// this many of the matches. A prediction a few pixels off still catches a
// handful of matches inside its gate; updating the filter from those few
// pulls the pose off the picture, where RANSAC over all the matches finds the
// true inliers.
constexpr size_t kPredictionShare = 2;
// A first lock takes the detection's pose refined over the search's inliers
// only where the refinement moves no corner of the picture this far (frame
// pixels) from the detection. A detection is often a frame older than the
// search, and a camera twisted fast moves a picture's corners about 11 px a
// frame: at 6 px the right refinement was refused there, and the lock started
// 8 px off. A refinement pulled further than this by a covered picture's
// look-alikes is still refused.
constexpr float kDetectionRefinementPixels = 12.0f;
// A first lock taken from the detection's pose starts the filter from the
// search's inliers that the pose puts within this many pixels (of the
// tracking level).
constexpr double kDetectionInlierPixels = 3.0;
// The share of the search's inliers near its own refined pose that the
// detection's pose must explain for the lock to start from it. The search's
// pose is fitted to those inliers, so where they lie on one part of the
// picture (the rest covered) it explains a few more of them by construction
// while turned tens of pixels off at the far corners: 35 against 33.
constexpr std::pair<size_t, size_t> kDetectionExplainsShare{9, 10};
// A first lock may start from the detection's pose turned by the shift the
// frame's matches agree on where that pose also puts this share as many of
// the search's inliers within kTurnedDetectionClosePixels (of the tracking
// level) as the search's pose does: a detection made on a blurred frame, its
// shape 13 px off, can still explain nine in ten of them within 3 px (58
// against 63 in one such lock), but fewer closely (31 against 45).
constexpr double kTurnedDetectionClosePixels = 1.5;
constexpr std::pair<size_t, size_t> kTurnedDetectionCloseShare{3, 4};
// Neither rule takes the detection's pose where it, refined (or turned),
// fits the search's inliers more than this many times worse than the
// search's pose does (cut squared residuals): a small picture's detection on
// its mirrored pose explained as many inliers within 3 px, at over three times
// the residuals, and the lock was reported 12 px off...
constexpr double kDetectionWorseFit = 2.0;
// ... the search's residuals counted as at least this (tracking-level
// pixels, each residual): where both poses fit the inliers to a fraction of
// a pixel, as on a band of the picture that leaves its tilt open, either
// does.
constexpr double kDetectionFitFloorPixels = 0.3;
// The detection's pose, refined over a first lock's inliers, ending within
// this of the pose the lock keeps (full-size pixels at the farthest corner):
// the inliers settle the pose from either start.
constexpr double kSettledStartsPixels = 1.5;
// 3 pixels of a 600-pixel camera, squared, in normalised units.
constexpr double kThresholdAt600 = 2.5e-5;
// At most this many of a frame's matches each propose a shift whose support
// commonShift counts.
constexpr size_t kShiftHypotheses = 256;
// First acquisition of a plausible pose: in front of the camera, facing it
// within about 37 degrees.
constexpr float kMinimumDepth = 0.048f;
constexpr float kMinimumFacing = 0.8f;
// Distances below are in the units of a model kReferenceWidth wide (a print
// of about 0.2 m modelled in metres) and scale with the model's units.
constexpr float kReferenceWidth = 0.2f;
// Squared translation of ln(found * last^-1) below which a re-acquisition
// counts as the same pose.
constexpr float kReacquisitionDistanceSquared = 0.01f;
// A re-acquisition with the picture's centre within half its width of the
// last valid pose's counts as the same pose when turned less than this
// (radians, 20 degrees).
constexpr float kReacquisitionTurn = 0.35f;
// A re-acquisition far from the last valid pose needs this many times the
// model's inlier count of a first acquisition.
constexpr int64_t kFarReacquisitionFactor = 2;

// While the filter bridges frames without a correction, the picture must stay
// at least this share in view as the filter predicts it; a picture that has
// left the view is not occluded, and bridging it only reports a stale pose.
constexpr double kMinimumVisibleShare = 0.25;

// At a fast pan the blurred corners of a repetitive picture (a building's
// windows) can carry the filter tens of pixels off while every frame still
// finds enough matches. While the picture moves faster than this (frame
// pixels a frame, at its centre), a tracked pose must also pass the model's
// pixel tests: at least this share of those in the frame agree. Slower, the
// matches hold the pose, and a picture partly covered by another photograph
// (whose tests agree only by chance) keeps its lock. A picture moving that
// fast is also matched on both pyramid levels at once.
constexpr double kFastMotionPixels = 8.0;
// A picture tracked on the halved frame (the moving level) keeps a corner
// error of about half a pixel, and one covered in part or small in the view,
// whose few corners there leave its tilt loose, drifts by several pixels.
// Held this steady (frame pixels a frame at its centre, as the filter
// predicts it) for more than kSteadyFrames frames in a row, it is tracked on
// the frame at its full size, where it has about four times as many corners.
// The search, the first frame after a lock (a lock on a pan's turn, where the
// picture is about to move again with its blur, looks held there) and a
// picture moving keep the halved frame. Two steady frames are enough: over
// generated pans and slides of 20 and 30 px a frame, waiting for four
// changed nothing, and a small picture locked a few pixels off by its
// detection came within 5 px two frames later.
constexpr double kSteadyMotionPixels = 4.0;
constexpr unsigned kSteadyFrames = 1;
// Faster than this (frame pixels a frame), a fast picture's corners are found
// at kBlurredMotionThreshold. At the fast-motion mark itself the weak corners
// of a picture moving 8-10 px a frame, little blurred, moved its fit more
// than they held it.
constexpr double kBlurredMotionPixels = 12.0;
// Slower than this share of fast, a picture counts as held still.
constexpr double kStillShare = 0.5;
constexpr double kTrackedPixelTestShare = 0.8;
// Fewer tests in the frame tell nothing.
constexpr unsigned kPixelTestQuorum = 16;
// The share of the outline in the frame of a picture taken as whole in view.
constexpr double kWholeInView = 0.99;
// Residuals weighed between a pose and its mirrored one are cut here
// (tracking-level pixels): a stray inlier must not decide between them.
constexpr double kMirrorResidualCut = 3.0;
// The residuals' variance is taken as at least this (tracking-level pixels,
// squared): exact matches would otherwise make any difference decisive.
constexpr double kMirrorMinimumVariance = 0.04;
// A mirrored pose that puts no corner of the picture this far (tracking-level
// pixels) from the held one is not weighed.
constexpr double kMirrorDistinctPixels = 1.0;
// Only a frame whose inliers the held pose fits this closely (residual
// variance, tracking-level pixels squared) is weighed: the inliers of a fit
// astray, some of them pixels off, can favour either pose by far.
constexpr double kMirrorCleanVariance = 1.0;
// The fastest motion (full-frame pixels a frame, as the filter predicts it)
// at which the mirrored pose is weighed.
constexpr double kMirrorFastestPixels = 2.0 * kFastMotionPixels;
constexpr int kMirrorHeldIterations = 3;
constexpr int kMirrorTurnedIterations = 5;
// Taken off the sum each frame, so that two poses fitting alike, whose
// difference is chance, do not add up to a move.
constexpr double kMirrorDrift = 2.0;
// The sum goes no lower than this: frames that the held pose fitted better
// must be outweighed before one frame's chance fit of the mirrored pose
// moves the filter (a small picture held on the full-size frame, whose
// held pose had fitted better on twenty frames, was moved 6 px off by one
// frame that favoured the other by as much as the move needs). Without
// that history, as after a lock on the mirrored pose, one frame does.
constexpr double kMirrorFloor = -ModelTrackerImpl<numerics::SE3<float>>::kMirrorEvidence;
// A frame of a picture moving at least this fast (frame pixels a frame, as
// the filter predicts it: a blur of 6 px at an exposure of half a frame)
// may move the filter to the frame's own fit (moveToSharpFit)...
constexpr double kSharpFitMotionPixels = 1.5 * kFastMotionPixels;
// ... when the frame has this many inliers, three in four of them within
// kSharpFitResidualPixels (frame pixels) of the fit: blurred frames' few
// dozen, a share of them chance matches inside the prediction's gate, fit
// poses as often worse than the filter's as better.
constexpr size_t kSharpFitInliers = 70;
constexpr double kSharpFitResidualPixels = 3.0;
// ... when the fit's own uncertainty (the standard deviation along the worst
// direction at the worst corner, frame pixels) is at most this,
constexpr double kSharpFitSpreadPixels = 2.5;
// ... and the filter's pose lies further than this many of those deviations,
// and than kSharpFitApartPixels, from it at some corner.
constexpr double kSharpFitDeviations = 4.0;
constexpr double kSharpFitApartPixels = 2.0;
// A frame of a picture moving slower than that is sharper, and may move the
// filter to its fit on fewer inliers (a lock made off by several pixels, or
// a filter that has drifted a few pixels ahead of a smooth picture carried
// past at 10 px a frame, which the filter, certain of its pose, would
// otherwise take frames to give up)...
constexpr size_t kSlowFitInliers = 16;
// ... where the fit explains the frame's inliers better than the filter's
// pose does, by more than the fit's own residual variance on each (at least
// this many frame pixels squared): inliers that both poses explain (on one
// part of the picture) leave the filter's pose as good.
constexpr double kSlowFitFloorPixels = 0.5;
// A frame whose fit, one step from the filter's pose, gains less than this
// share of that on each inlier is not fitted further.
constexpr double kSlowFitScreenShare = 0.5;
// A frame of a picture moving faster than this (frame pixels a frame, as the
// filter predicts it) is also fitted without the filter's check
// (weighUncheckedFit). Slower, the checked fit holds the picture as well, and
// the unchecked one only adds its noise.
constexpr double kUncheckedFitMotionPixels = 1.5 * kFastMotionPixels;
// An unchecked fit of fewer inliers is not taken: it rests on too few of the
// frame's matches to overrule the filter's check.
constexpr size_t kUncheckedFitInliers = 20;
// The frame's background is compared with the last frame's on this level
// (a quarter of the tracking level's size, where a blur of 15 px is a few
// pixels long), outside the picture's outline at both frames...
constexpr unsigned kBackgroundLevel = 2;
// ... over at least this share of the level's pixels.
constexpr double kBackgroundLeastShare = 1.0 / 8;
// The background moved with the picture where its difference from the last
// frame, shifted by the picture's motion, is less than this share of its
// difference unshifted, and held still where it is more than the inverse.
// Between the two (a plain wall) it tells nothing. Over generated pans and
// slides of 20 and 30 px a frame the share lay at 0.01-1.5 and 12-44,000.
constexpr double kBackgroundMovedShare = 0.5;
// A picture moving less than this between frames (frame pixels) leaves its
// motion untold, by its background or by its matches.
constexpr double kBackgroundJudgedPixels = 4.0;

// Where more than this share of a frame's matched image corners each match
// model points more than kAmbiguousMatchesApart of the picture's width apart
// (a picture that repeats itself: a corner among a building's windows
// matches several of them), the frame's matches cannot tell a turn of the
// camera from a shift of the picture, and do not choose between them: a
// frame whose matches lie a window off favours the shift. Over generated
// pans of 30 px a frame, a building's frames had a median share of
// 0.47-0.54, every other picture's 0-0.16.
constexpr double kAmbiguousCornerShare = 0.3;
constexpr float kAmbiguousMatchesApart = 0.05f;

using Point2 = numerics::Vector<2, float>;

// The share of the area of the convex hull of `points` that lies inside
// [0, width] x [0, height].
double shareInside(const std::vector<Point2>& points, float width, float height) {
    std::vector<unsigned> hull;
    computeConvexHull(Point2Range(points.data(), points.data() + points.size()), hull);
    std::vector<Point2> polygon;
    for (unsigned i : hull)
        polygon.push_back(points[i]);
    const auto areaOf = [](const std::vector<Point2>& p) {
        return std::abs(double(signedPolygonArea(p.size(), [&p](size_t k) -> const Point2& { return p[k]; })));
    };
    const double whole = areaOf(polygon);
    if (!(whole > 0.0))
        return 0.0;
    // Clip against the four edges in turn, keeping the image side of each.
    const auto clip = [&polygon](int axis, float limit, float sign) {
        std::vector<Point2> kept;
        for (size_t i = 0, n = polygon.size(); i < n; ++i) {
            const Point2& a = polygon[i];
            const Point2& b = polygon[(i + 1) % n];
            const float da = sign * (a[axis] - limit), db = sign * (b[axis] - limit);
            if (da >= 0.0f)
                kept.push_back(a);
            if ((da >= 0.0f) != (db >= 0.0f)) {
                const float t = da / (da - db);
                kept.push_back(Point2(a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])));
            }
        }
        polygon.swap(kept);
    };
    clip(0, 0.0f, 1.0f);
    clip(0, width, -1.0f);
    clip(1, 0.0f, 1.0f);
    clip(1, height, -1.0f);
    return areaOf(polygon) / whole;
}

// The squared reprojection residual of the correspondence at `pose`
// (normalised units); infinite when its point lies behind the camera.
double squaredResidual(const SE3<float>& pose, const WorldImageCorrespondence& c) {
    const auto q = pose * c.worldPoint;
    const double du = q[0] / q[2] - c.imagePoint[0], dv = q[1] / q[2] - c.imagePoint[1];
    const double squared = du * du + dv * dv;
    return q[2] > 0 && std::isfinite(squared) ? squared : std::numeric_limits<double>::infinity();
}

// The squared reprojection residuals of the correspondences at `pose`
// (normalised units), each cut at `cut`.
double cutSquaredResiduals(const SE3<float>& pose, const std::vector<WorldImageCorrespondence>& correspondences,
                           double cut) {
    double sum = 0.0;
    for (const WorldImageCorrespondence& c : correspondences)
        sum += std::min(squaredResidual(pose, c), cut);
    return sum;
}

// The largest variance, over directions in the image, of the projection of
// `point` (model units) at `pose` whose left-perturbation covariance (for
// unit residual variance) is `covariance`; none when the point lies behind
// the camera.
std::optional<double> largestProjectedVariance(const SE3<float>& pose, const numerics::Matrix<6, 6>& covariance,
                                               const numerics::Vector<3, float>& point) {
    const numerics::Vector<3, float> q = pose * point;
    if (!(q[2] > 0))
        return std::nullopt;
    numerics::Matrix<numerics::Dynamic, 6> J(2, 6);
    numerics::ProjectionJacobian jacobian(J, 0, q[0], q[1], q[2], 1.0f, 1.0f / (q[2] * q[2]));
    jacobian.computeColumns();
    jacobian.computeLastColumn();
    double C[2][2] = {};
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j)
                    C[a][b] += double(J[a][i]) * covariance[i][j] * double(J[b][j]);
    const double half = (C[0][0] + C[1][1]) / 2, determinant = C[0][0] * C[1][1] - C[0][1] * C[1][0];
    return half + std::sqrt(std::max(0.0, half * half - determinant));
}

template <typename P> struct Checks {
    PoseCheckPtr<P> pose;
    PoseCheckPtr<P> consistency;
    InlierCheckPtr<P> inlier;
};

template <typename P> struct TrackerTraits;

template <> struct TrackerTraits<SE3<float>> {
    using P = SE3<float>;
    static constexpr bool kPredictionTest = true;
    static P start() { return P(); }
    static std::unique_ptr<InlierCalculatorInternal<P, PointFeatureMatch>> calculator() {
        return std::make_unique<InlierCalculatorSE3_simd<PointFeatureMatch>>();
    }
    static Checks<P> checks(const CommonModelData& data, PoseRefiner<P>& refiner, bool restricted, bool predicted) {
        Checks<P> c;
        c.pose = SE3geometryChecks::makeTrackingPoseCheck(data);
        if (restricted)
            c.consistency = SE3geometryChecks::makeConsistentPoseCheck(
                predicted ? refiner.predictedPoseDistribution() : refiner.getPoseDistribution());
        c.inlier = SE3geometryChecks::makeInlierGeometryCheck(data, nullptr);
        return c;
    }
    static bool predict(const P& pose, const float* X, float& u, float& v) {
        const auto& R = pose.m_rotation.m_matrix;
        const auto& t = pose.m_translation;
        const float q0 = R[0][0] * X[0] + R[0][1] * X[1] + R[0][2] * X[2] + t[0];
        const float q1 = R[1][0] * X[0] + R[1][1] * X[1] + R[1][2] * X[2] + t[1];
        const float q2 = R[2][0] * X[0] + R[2][1] * X[1] + R[2][2] * X[2] + t[2];
        u = q0 / q2;
        v = q1 / q2;
        return q2 > 0;
    }
};

template <> struct TrackerTraits<Homography<float>> {
    using P = Homography<float>;
    static constexpr bool kPredictionTest = true;
    static P start() { return P(); }
    static std::unique_ptr<InlierCalculatorInternal<P, PointFeatureMatch>> calculator() {
        return std::make_unique<InlierCalculatorBasic<P>>();
    }
    static Checks<P> checks(const CommonModelData& data, PoseRefiner<P>&, bool, bool) {
        Checks<P> c;
        c.pose = homographyGeometryChecks::makeTrackingPoseCheck();
        c.inlier = homographyGeometryChecks::makeInlierGeometryCheck(data, nullptr);
        return c;
    }
    // The model plane's point (x, y, 1), as the homography maps it.
    static bool predict(const P& pose, const float* X, float& u, float& v) {
        const auto& H = pose.m_matrix;
        const float h0 = H[0][0] * X[0] + H[0][1] * X[1] + H[0][2];
        const float h1 = H[1][0] * X[0] + H[1][1] * X[1] + H[1][2];
        const float h2 = H[2][0] * X[0] + H[2][1] * X[1] + H[2][2];
        u = h0 / h2;
        v = h1 / h2;
        return h2 != 0;
    }
};

template <> struct TrackerTraits<FundamentalMatrix<float>> {
    using P = FundamentalMatrix<float>;
    // F maps a point to a line, not to a point: nothing to predict.
    static constexpr bool kPredictionTest = false;
    static P start() { return P(); }
    static std::unique_ptr<InlierCalculatorInternal<P, PointFeatureMatch>> calculator() {
        return std::make_unique<InlierCalculatorBasic<P>>();
    }
    static Checks<P> checks(const CommonModelData&, PoseRefiner<P>&, bool, bool) { return {}; }
    static bool predict(const P&, const float*, float&, float&) { return false; }
};

struct ImageShift {
    // Normalised image units: the mean shift of the agreeing matches, and the
    // mean of where the pose projects their model points.
    double u = 0.0, v = 0.0;
    double x = 0.0, y = 0.0;
    size_t agreeing = 0;
};

// The shift, from where `pose` projects each match's model point to where the
// frame shows it, that most of the matches agree on, each within its pyramid
// level's share of `threshold` (squared, normalised units, at level 0). A
// coarser level's wider share can take in two groups of matches at once (the
// picture's and some look-alikes' nearby): the shift is the mean of those
// that agree with the median of the group found.
ImageShift commonShift(const std::vector<PointFeatureMatch>& matches, const SE3<float>& pose, float threshold) {
    struct Offset {
        float x, y, u, v, limit;
    };
    std::vector<Offset> offsets;
    offsets.reserve(matches.size());
    for (const PointFeatureMatch& m : matches) {
        float u, v;
        if (TrackerTraits<SE3<float>>::predict(pose, m.modelPoint, u, v) && std::isfinite(u) && std::isfinite(v))
            offsets.push_back(
                {u, v, m.imagePoint[0] - u, m.imagePoint[1] - v, threshold * float(1u << (2 * m.pyramidLevel))});
    }
    const auto agrees = [](const Offset& proposed, const Offset& o) {
        const float du = o.u - proposed.u, dv = o.v - proposed.v;
        return du * du + dv * dv < o.limit;
    };
    const size_t step = (offsets.size() + kShiftHypotheses - 1) / kShiftHypotheses;
    const Offset* best = nullptr;
    size_t bestCount = 0;
    for (size_t i = 0; i < offsets.size(); i += step) {
        const size_t count = size_t(
            std::count_if(offsets.begin(), offsets.end(), [&](const Offset& o) { return agrees(offsets[i], o); }));
        if (count > bestCount) {
            bestCount = count;
            best = &offsets[i];
        }
    }
    ImageShift shift;
    if (!best)
        return shift;
    std::vector<float> us, vs;
    for (const Offset& o : offsets)
        if (agrees(*best, o)) {
            us.push_back(o.u);
            vs.push_back(o.v);
        }
    const auto median = [](std::vector<float>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const Offset middle{0.0f, 0.0f, median(us), median(vs), 0.0f};
    for (const Offset& o : offsets)
        if (agrees(middle, o)) {
            shift.u += o.u;
            shift.v += o.v;
            shift.x += o.x;
            shift.y += o.y;
            ++shift.agreeing;
        }
    if (shift.agreeing == 0)
        return shift;
    const double n = double(shift.agreeing);
    shift.u /= n;
    shift.v /= n;
    shift.x /= n;
    shift.y /= n;
    return shift;
}

// `pose` seen by the camera turned about its centre so that the ray through
// normalised image point (x, y) moves to (x + du, y + dv).
SE3<float> turnedCamera(const SE3<float>& pose, double x, double y, double du, double dv) {
    const auto unit = [](double a, double b) {
        const double n = std::sqrt(a * a + b * b + 1.0);
        return std::array<double, 3>{a / n, b / n, 1.0 / n};
    };
    const std::array<double, 3> from = unit(x, y), to = unit(x + du, y + dv);
    const double w[3] = {from[1] * to[2] - from[2] * to[1], from[2] * to[0] - from[0] * to[2],
                         from[0] * to[1] - from[1] * to[0]};
    const double sine = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (!(sine > 0.0))
        return pose;
    const double angle = std::atan2(sine, from[0] * to[0] + from[1] * to[1] + from[2] * to[2]) / sine;
    const numerics::Vector<3, float> axis(float(w[0] * angle), float(w[1] * angle), float(w[2] * angle));
    return SE3<float>(numerics::SO3<float>::exp(axis), numerics::Vector<3, float>(0, 0, 0)) * pose;
}

// `pose` seen by the camera turned so that the picture moves by the shift
// most of the matches agree on (commonShift), where more than `least` of them
// agree on it.
std::optional<SE3<float>> turnedByCommonShift(const std::vector<PointFeatureMatch>& matches, const SE3<float>& pose,
                                              float threshold, size_t least) {
    const ImageShift shift = commonShift(matches, pose, threshold);
    if (shift.agreeing <= least)
        return std::nullopt;
    return turnedCamera(pose, shift.x, shift.y, shift.u, shift.v);
}

} // namespace

// A copy of a pyramid level, kept past its frame.
template <typename P> struct ModelTrackerImpl<P>::KeptLevel {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> data; // 64-byte aligned
    size_t capacity = 0;
    unsigned width = 0;
    unsigned height = 0;

    imageprocessing::ViewF<8> view() const {
        return imageprocessing::ViewF<8>({width, height}, int32_t(width), data.get());
    }
    // Copies `level`; false, keeping nothing new, when it is empty.
    bool keep(const imageprocessing::ViewF<8>& level) {
        const size_t size = size_t(level.width()) * level.height();
        if (size == 0)
            return false;
        if (capacity < size) {
            void* block = nullptr;
            if (posix_memalign(&block, 64, size) != 0)
                throw std::bad_alloc();
            data.reset(static_cast<uint8_t*>(block));
            capacity = size;
        }
        for (unsigned y = 0; y < level.height(); ++y)
            std::memcpy(data.get() + size_t(y) * level.width(), level.row(y), level.width());
        width = level.width();
        height = level.height();
        return true;
    }
};

bool boxInFrontOfCamera(const SE3<float>& pose, const CommonModelData& model) {
    for (const Point3f& corner : model.boundingBoxCorners)
        if (!((pose * numerics::Vector<3, float>(corner[0], corner[1], corner[2]))[2] > 0.0f))
            return false;
    return true;
}

bool acceptsRigidAcquisition(int state, unsigned inlierCount, const SE3<float>& found, const SE3<float>& lastValid,
                             const CommonModelData& model, bool lockConfirmed, bool* far) {
    if (!boxInFrontOfCamera(found, model))
        return false;
    // Distances hold for a picture kReferenceWidth wide and scale with the
    // model's units.
    const float width = model.boundingBoxCorners[1][0] - model.boundingBoxCorners[0][0];
    const float scale = width > 0.0f && std::isfinite(width) ? width / kReferenceWidth : 1.0f;
    const auto firstAcquisition = [&](int64_t threshold) {
        if (int64_t(inlierCount) < threshold)
            return false;
        if (model.flags & kFlagPosePlausibility)
            return found.m_translation[2] > kMinimumDepth * scale && found.m_rotation.m_matrix[2][2] > kMinimumFacing;
        return true;
    };
    // Before the first lock the last pose is the detection's, which the
    // detector's pixel tests have checked. The tracker's own search sees
    // fewer matches, and on a part of a tilted picture it can find a wrong
    // pose with the threshold's support, which tracking would then hold. A
    // search that does not put the picture where the detection saw it (its
    // centre within half its width) does not start the tracker; the runtime
    // then drops the tracker and detects afresh. The centres are compared,
    // not the poses: a search's pose from a minimal sample is often tilted
    // by several degrees, which moves the pose's logarithm far more.
    const Point3f* box = model.boundingBoxCorners;
    const numerics::Vector<3, float> centre((box[0][0] + box[1][0] + box[2][0] + box[3][0]) / 4,
                                            (box[0][1] + box[1][1] + box[2][1] + box[3][1]) / 4,
                                            (box[0][2] + box[1][2] + box[2][2] + box[3][2]) / 4);
    const numerics::Vector<3, float> a = found * centre, b = lastValid * centre;
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const float half = 0.5f * kReferenceWidth * scale;
    const bool centreNear = dx * dx + dy * dy + dz * dz < half * half;
    if (state == ModelTrackerImpl<SE3<float>>::kNotStarted)
        return centreNear && firstAcquisition(int64_t(model.thresholdReference));
    // Nearby: the picture where it was, turned by a few degrees at most. A
    // search's tilt, a few degrees off, moves the pose's logarithm by a
    // picture's width at a hand's distance: a lock lost for a frame as the
    // picture panned was otherwise not taken up again for half a second.
    const numerics::Vector<3, float> turn = numerics::SO3<float>::ln(found.m_rotation * lastValid.m_rotation.inverse());
    if (centreNear &&
        turn[0] * turn[0] + turn[1] * turn[1] + turn[2] * turn[2] < kReacquisitionTurn * kReacquisitionTurn)
        return true;
    const numerics::Vector<6, float> v = SE3<float>::ln(found * lastValid.inverse());
    if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] < kReacquisitionDistanceSquared * scale * scale)
        return true;
    // A first lock made from a part of the picture (one entering the view)
    // can be wrong; held to the nearby rule alone, the tracker would never
    // leave it, bridging and losing it again while the picture is in plain
    // view. Until frame-to-frame tracking has confirmed a lock, a pose far
    // away is taken as a fresh lock with clearly more support than a first
    // one needs. A confirmed lock keeps the nearby rule: a picture that left
    // the view is not looked for elsewhere.
    const bool taken = !lockConfirmed && firstAcquisition(kFarReacquisitionFactor * int64_t(model.thresholdReference));
    if (far)
        *far = taken;
    return taken;
}

template <typename P>
ModelTrackerImpl<P>::ModelTrackerImpl(const Camera& camera, unsigned trackingLevel, unsigned imageScaleLevel,
                                      std::unique_ptr<TrackingImageToModelMatcher<P>> matcher,
                                      std::shared_ptr<const PointFeatureTrackableModelBase> model,
                                      std::unique_ptr<PoseRefiner<P>> refiner, const P& detectedPose)
    : m_camera(camera), m_trackingLevel(trackingLevel), m_movingLevel(trackingLevel),
      m_imageScaleLevel(imageScaleLevel), m_refiner(std::move(refiner)), m_pose(detectedPose),
      m_referencePixels(std::make_unique<KeptLevel>()), m_referencePose(TrackerTraits<P>::start()),
      m_inlierCalculator(TrackerTraits<P>::calculator()), m_ransacPose(TrackerTraits<P>::start()),
      m_matcher(std::move(matcher)), m_model(std::move(model)) {}

template <typename P> ModelTrackerImpl<P>::~ModelTrackerImpl() = default;

template <typename P> P ModelTrackerImpl<P>::getPose() {
    return m_state != kNotStarted ? m_refiner->getPose() : TrackerTraits<P>::start();
}

template <typename P>
void ModelTrackerImpl<P>::update(const imageprocessing::ViewF<8>& image, const numerics::Vector<3>* gyro,
                                 const numerics::Vector<3>* accelerometer, double time) {
    const bool fast = predictsFastMotion(time);
    chooseTrackingLevel(fast);
    m_ownPyramid.setImage(image, levelOffset());
    m_ownKeyPoints.reset(&m_ownPyramid, cornerThreshold(fast), m_camera, levelOffset(), true);
    track(m_ownPyramid, m_ownKeyPoints, gyro, accelerometer, time, fast);
}

template <typename P>
void ModelTrackerImpl<P>::updateInSharedFrame(SharedFramePyramid& frame, const numerics::Vector<3>* gyro,
                                              const numerics::Vector<3>* accelerometer, double time) {
    const bool fast = predictsFastMotion(time);
    chooseTrackingLevel(fast);
    SharedFramePyramid::Levels& levels = frame.levels(levelOffset(), cornerThreshold(fast), m_camera, true);
    track(levels.pyramid, levels.keyPoints, gyro, accelerometer, time, fast);
}

template <typename P> void ModelTrackerImpl<P>::chooseTrackingLevel(bool fast) {
    // Only a rigid pose tells how fast the picture moves; the full-size
    // level exists only where the frames come larger than the moving level's.
    if (!std::is_same_v<P, SE3<float>> || m_movingLevel <= m_imageScaleLevel)
        return;
    // A repetitive picture (a building's windows) matches its neighbouring
    // repeats on the full-size frame, and a pose that slips by one is
    // reported a window off: it stays on the halved frame.
    const bool steady = m_state == kTracking && !fast && m_pixelsAFrame < kSteadyMotionPixels && !matchesAmbiguous();
    m_steadyFrames = steady ? m_steadyFrames + 1 : 0;
    m_trackingLevel = m_steadyFrames > kSteadyFrames ? m_movingLevel - 1 : m_movingLevel;
}

template <typename P> bool ModelTrackerImpl<P>::predictsFastMotion(double absoluteTime) {
    // A picture not followed has no motion to go by.
    if (m_state != kTracking)
        return false;
    const float time = float(absoluteTime - m_timeOrigin);
    m_refiner->predict(time);
    // A single fit off by some pixels (a partly covered picture's) gives a
    // picture held still a burst of speed that is gone again the next frame
    // or the one after: fast is what the filter predicts unless the measured
    // path shows the picture held still.
    m_pixelsAFrame = centreStep(m_refiner->getPose(), m_refiner->predictedPose());
    return !heldStill(time - m_lastFrameTime) && m_pixelsAFrame > kFastMotionPixels;
}

template <typename P> int32_t ModelTrackerImpl<P>::cornerThreshold(bool fast) const {
    return fast && m_pixelsAFrame > kBlurredMotionPixels ? kBlurredMotionThreshold : kFastThreshold;
}

template <typename P>
void ModelTrackerImpl<P>::track(ImagePyramid& pyramid, PyramidKeyPoints& keyPoints, const numerics::Vector<3>* gyro,
                                const numerics::Vector<3>* accelerometer, double absoluteTime, bool fast) {
    m_pyramid = &pyramid;
    m_keyPoints = &keyPoints;
    if (!m_hasTimeOrigin) {
        m_hasTimeOrigin = true;
        m_timeOrigin = absoluteTime;
    }
    const float time = float(absoluteTime - m_timeOrigin);

    m_followsMotion = false;
    if (m_state == kTracking) {
        // A fast picture is looked for where the filter's motion puts it now:
        // the last pose lies tens of pixels behind it. Not after a frame
        // bridged without a measurement (the motion, carried on unchecked,
        // strays further each frame), nor at rest, where the last pose is
        // as good and the motion only adds the velocity's noise.
        m_followsMotion = m_measured && fast;
        m_movedFast = fast;
        if (gyro)
            m_refiner->addGyroMeasurement(*gyro);
        if (accelerometer)
            m_refiner->addAccelerometerMeasurement(*accelerometer);
        m_matcher->setPose(matchingPose());
    }

    m_combinedMatches.clear();
    m_trackingCamera = cameraForLevel(m_camera, m_trackingLevel);
    m_coarseCamera = cameraForLevel(m_camera, m_trackingLevel + kReferenceLevel);
    // A reference from frames of another size no longer describes this one.
    if (m_hasReferenceImage) {
        const imageprocessing::ViewF<8> coarse = m_pyramid->getLevel(kReferenceLevel);
        if (coarse.width() != m_referencePixels->width || coarse.height() != m_referencePixels->height)
            m_hasReferenceImage = false;
    }

    bool accepted = false;
    bool timeOutTest = false;
    bool search = m_state != kTracking;
    bool predictionSufficed = false;
    bool lockedBySearch = false;
    if (m_state == kTracking) {
        bool success = false;
        if (fast) {
            // The motion's blur leaves the finest level few, smeared corners
            // whose fit alone is often tilted: the coarser level's sharper
            // ones take part from the start, judged as the finest level's
            // (RANSAC without the consistency check when the check finds too
            // few). A frame where nothing is found is bridged, as a coarser
            // level that finds nothing is.
            const P near = matchingPose();
            addLevelMatches(0, &near);
            addLevelMatches(1, &near);
            findInliers(m_trackingLevel, m_trackingLevel, true, predictionSufficed);
            weighUncheckedFit(predictionSufficed);
            success = true;
        } else {
            for (int k = 0; k < 2 && !success; ++k)
                success = doMatching(k, true, predictionSufficed);
        }
        // As a pan turns, the filter's steady motion carries its pose past
        // the picture, which its checks then hold the frame's matches to: a
        // picture in plain view, on the turn's sharp frames, was otherwise
        // bridged until the time-out. The frame's corners near where the
        // picture is looked for are matched, and a shift that as many of
        // them agree on as a first lock needs measures the frame.
        const size_t firstLock = size_t(std::max<int64_t>(kMinInliers, m_model->commonModelData().thresholdReference));
        if (!(success && m_inliers.size() >= kMinInliers) && !predictedOutOfView() &&
            searchNear(matchingPose(), firstLock))
            success = true;
        if (success && m_inliers.size() >= kMinInliers) {
            const P previous = m_refiner->getPose();
            m_refiner->setPose(m_ransacPose);
            m_refiner->setMotionEvidence(m_pixelsAFrame < kBackgroundJudgedPixels || matchesAmbiguous()
                                             ? MotionEvidence::kNone
                                         : frameBlurred() ? MotionEvidence::kBlurred
                                                          : MotionEvidence::kSharp);
            m_refiner->updateFromMatches(m_inliers, m_trackingCamera);
            moveToSharpFit();
            updateFromReference();
            weighMirroredPose();
            accepted = true;
            m_lockConfirmed = true;
            if (!poseShowsThePicture() || !pixelTestsAgree(previous)) {
                // Lost: the next frame searches afresh, near this pose only.
                accepted = false;
                m_state = kLost;
            }
        } else if (success) {
            timeOutTest = true;
        } else {
            search = true;
        }
    }
    if (search) {
        m_combinedMatches.clear();
        bool success = false;
        m_searchRefined = false;
        success = searchBothLevels(predictionSufficed);
        bool taken = success && m_inliers.size() > kMinInliers && acceptSearch(unsigned(m_inliers.size()));
        if (!taken && m_state == kNotStarted && searchNear(m_pose, kMinInliers))
            taken = acceptSearch(unsigned(m_inliers.size()));
        if (taken) {
            const numerics::Vector<3> rate = gyro ? *gyro : numerics::Vector<3>(0, 0, 0);
            if (!m_searchRefined)
                refineSearchPose();
            startFilter(time, rate);
            m_mirrorEvidence = 0.0;
            weighMirroredPose();
            // The filter's first correction from a search's pose can itself
            // turn the picture past the camera (two corners of a re-acquired
            // lock behind it, reported thousands of pixels off): such a lock
            // is not taken, and the next search starts the filter afresh.
            if (poseShowsThePicture()) {
                accepted = true;
                lockedBySearch = true;
                // A lock from a search is confirmed by the next frame it tracks.
                m_lockConfirmed = false;
            } else if (m_state == kTracking) {
                m_state = kLost;
            }
        } else if (m_state == kTracking) {
            updateFromReference();
            timeOutTest = true;
        }
    }
    if (accepted && m_state == kTracking)
        judgeWhatMoves();
    m_measured = accepted;
    // A lock from a search starts the picture's measured path afresh; a lost
    // one ends it. Bridged frames leave it as it is.
    if (lockedBySearch || m_state != kTracking) {
        m_centreCount = 0;
        m_measuredSinceLock = 0;
    }
    Point2 centre;
    if (accepted && centreInFrame(m_refiner->getPose(), centre)) {
        if (m_centreCount == kCentres) {
            for (unsigned k = 0; k + 1 < kCentres; ++k) {
                m_centres[k] = m_centres[k + 1];
                m_centreTimes[k] = m_centreTimes[k + 1];
            }
            --m_centreCount;
        }
        m_centres[m_centreCount] = centre;
        m_centreTimes[m_centreCount++] = time;
        ++m_measuredSinceLock;
    }
    m_lastFrameTime = time;
    if (accepted) {
        m_leftView = false;
        m_lastValidTime = time;
        m_state = kTracking;
        m_pose = getPose();
    } else if (timeOutTest) {
        // Bridging frames on the filter's prediction carries a tracked picture
        // through a moment of occlusion. A lock that no frame has tracked yet
        // has nothing to carry: when its very next frame does not track it,
        // it was most likely wrong, and reporting it for the time-out would
        // show a pose that no match supports.
        if (m_state == kTracking && predictedOutOfView()) {
            m_state = kLost;
            m_leftView = true;
        } else if (!m_lockConfirmed || time - m_lastValidTime > kLostTimeout) {
            m_state = kLost;
        }
        else if (m_state == kTracking)
            m_pose = getPose();
    }

    if (m_state != kNotStarted && gyro && (m_model->commonModelData().flags & kModelFlagGeometryMask) == 0)
        storeReferenceImage();
    keepLastFrame();
}

double shareOfAmbiguousCorners(const std::vector<PointFeatureMatch>& matches, float apart) {
    struct Corner {
        float x, y;
        uint32_t level;
        float modelX, modelY;
    };
    std::vector<Corner> corners;
    corners.reserve(matches.size());
    for (const PointFeatureMatch& m : matches)
        corners.push_back({m.imagePoint[0], m.imagePoint[1], m.pyramidLevel, m.modelPoint[0], m.modelPoint[1]});
    const auto key = [](const Corner& c) { return std::tie(c.level, c.x, c.y); };
    std::sort(corners.begin(), corners.end(), [&](const Corner& a, const Corner& b) { return key(a) < key(b); });
    const float apartSquared = apart * apart;
    size_t count = 0, ambiguous = 0;
    for (size_t first = 0; first < corners.size();) {
        size_t end = first + 1;
        while (end < corners.size() && key(corners[end]) == key(corners[first]))
            ++end;
        bool far = false;
        for (size_t i = first; i < end && !far; ++i)
            for (size_t j = i + 1; j < end && !far; ++j) {
                const float dx = corners[i].modelX - corners[j].modelX, dy = corners[i].modelY - corners[j].modelY;
                far = dx * dx + dy * dy > apartSquared;
            }
        ++count;
        ambiguous += far ? 1 : 0;
        first = end;
    }
    return count == 0 ? 0.0 : double(ambiguous) / double(count);
}

template <typename P> bool ModelTrackerImpl<P>::frameBlurred() const {
    return m_movedFast && m_pixelsAFrame >= kSharpFitMotionPixels;
}

template <typename P> bool ModelTrackerImpl<P>::matchesAmbiguous() const {
    const Point3f* box = m_model->commonModelData().boundingBoxCorners;
    const float apart = kAmbiguousMatchesApart * std::fabs(box[1][0] - box[0][0]);
    return shareOfAmbiguousCorners(m_combinedMatches, apart) > kAmbiguousCornerShare;
}

template <typename P> void ModelTrackerImpl<P>::startFilter(float time, const numerics::Vector<3>& rate) {
    // A filter starting tells no motion.
    m_refiner->setMotionEvidence(MotionEvidence::kNone);
    if constexpr (std::is_same_v<P, SE3<float>>) {
        // A first lock made a frame or two after the detection: the filter
        // starts at the detected pose at the detection's time, and the
        // search's inliers correct it at this frame's, so that it starts
        // with the picture's motion since the detection rather than at rest
        // (a picture found as it pans would otherwise be looked for where
        // the lock saw it, a frame's motion behind).
        if (m_state == kNotStarted && m_detectionTime) {
            const float detectedAt = float(*m_detectionTime - m_timeOrigin);
            const float since = time - detectedAt;
            if (since > 0.0f && since <= kMotionFromDetectionSeconds) {
                static const std::vector<WorldImageCorrespondence> none;
                m_refiner->initialise(m_pose, detectedAt, none, m_trackingCamera, rate);
                m_refiner->predict(time);
                m_refiner->updateFromMatches(m_inliers, m_trackingCamera);
                // The correction must come where the search put the
                // picture; otherwise the filter starts there at rest.
                if (cornersApart(m_refiner->getPose(), m_ransacPose) * m_camera.fx <= kSeededStartPixels)
                    return;
            }
        }
    }
    m_refiner->initialise(m_ransacPose, time, m_inliers, m_trackingCamera, rate);
}

template <typename P> P ModelTrackerImpl<P>::matchingPose() {
    return m_followsMotion ? m_refiner->predictedPose() : m_refiner->getPose();
}

template <typename P> bool ModelTrackerImpl<P>::predictedOutOfView() {
    return shareInView(m_refiner->predictedPose()) < kMinimumVisibleShare;
}

template <typename P> double ModelTrackerImpl<P>::shareInView(const P& pose) {
    using Traits = TrackerTraits<P>;
    if constexpr (!Traits::kPredictionTest) {
        return 1.0;
    } else {
        const Camera& c = m_trackingCamera;
        std::vector<Point2> outline;
        for (const Point3f& corner : m_model->commonModelData().boundingBoxCorners) {
            const float X[3] = {corner[0], corner[1], corner[2]};
            float u, v;
            // A corner behind the camera gives no outline to judge by.
            if (!Traits::predict(pose, X, u, v) || !std::isfinite(u) || !std::isfinite(v))
                return 1.0;
            outline.push_back(Point2(float(c.fx * u + c.cx), float(c.fy * v + c.cy)));
        }
        const imageprocessing::ViewF<8> view = m_pyramid->getLevel(0);
        return shareInside(outline, float(view.width()), float(view.height()));
    }
}

template <typename P> bool ModelTrackerImpl<P>::centreInFrame(const P& pose, Point2& at) const {
    if constexpr (!std::is_same_v<P, SE3<float>>) {
        return false;
    } else {
        const Point3f* box = m_model->commonModelData().boundingBoxCorners;
        const numerics::Vector<3, float> centre((box[0][0] + box[2][0]) / 2, (box[0][1] + box[2][1]) / 2,
                                                (box[0][2] + box[2][2]) / 2);
        const numerics::Vector<3, float> q = pose * centre;
        if (!(q[2] > 0))
            return false;
        at = Point2(float(m_camera.fx * q[0] / q[2]), float(m_camera.fy * q[1] / q[2]));
        return true;
    }
}

template <typename P> double ModelTrackerImpl<P>::centreStep(const P& from, const P& to) const {
    Point2 a, b;
    if (!centreInFrame(from, a) || !centreInFrame(to, b))
        return 0.0;
    return std::hypot(double(b[0] - a[0]), double(b[1] - a[1]));
}

template <typename P> bool ModelTrackerImpl<P>::movesFast(const P& from, const P& to) const {
    return centreStep(from, to) > kFastMotionPixels;
}

template <typename P> bool ModelTrackerImpl<P>::heldStill(float frameTime) const {
    // The steps from a lock's search pose, often some pixels off, tell
    // nothing.
    if (m_centreCount < kCentres || m_measuredSinceLock <= kCentres || !(frameTime > 0.0f))
        return false;
    // Whether the picture moved slowly from measured frame `from` to `to`,
    // in pixels per frame of this frame's length.
    const auto slow = [&](unsigned from, unsigned to) {
        const float dt = m_centreTimes[to] - m_centreTimes[from];
        if (!(dt > 0.0f))
            return false;
        const double scale = frameTime / dt, limit = kStillShare * kFastMotionPixels;
        const double u = scale * (m_centres[to][0] - m_centres[from][0]);
        const double v = scale * (m_centres[to][1] - m_centres[from][1]);
        return u * u + v * v < limit * limit;
    };
    // Slow for three steps, then one jump; or slow for two of the steps
    // and no further in all of them (a jump and a step back).
    if (slow(0, 1) && slow(1, 2) && slow(2, 3))
        return true;
    unsigned slowSteps = 0;
    for (unsigned k = 1; k < m_centreCount; ++k)
        slowSteps += slow(k - 1, k);
    return slowSteps >= 2 && slow(0, m_centreCount - 1);
}

template <typename P> bool ModelTrackerImpl<P>::pixelTestsAgree(const P& previous) {
    if constexpr (!std::is_same_v<P, SE3<float>>) {
        return true;
    } else {
        const SE3<float> pose = m_refiner->getPose();
        if (!hasPixelTests() || !movesFast(previous, pose))
            return true;
        // A picture leaving the view fast is often fitted tens of pixels off
        // on the blurred part still in it, where the blur along the motion
        // lets a few tests agree by chance: it needs half the model's tests
        // in the frame, and with fewer it is not confirmed. Whole in view,
        // too few tests in the frame tell nothing.
        if (shareInView(pose) >= kWholeInView)
            return pixelTestsShow(pose, kPixelTestQuorum).value_or(true);
        const size_t half = m_model->commonModelData().objectEnvironmentTests.front().tests.pixelTests.size() / 2;
        return pixelTestsShow(pose, std::max<size_t>(kPixelTestQuorum, half)).value_or(false);
    }
}

template <typename P> bool ModelTrackerImpl<P>::poseShowsThePicture() {
    if constexpr (std::is_same_v<P, SE3<float>>)
        return boxInFrontOfCamera(m_refiner->getPose(), m_model->commonModelData());
    else
        return true;
}

template <typename P> bool ModelTrackerImpl<P>::hasPixelTests() const {
    const CommonModelData& data = m_model->commonModelData();
    return !data.objectEnvironmentTests.empty() && data.objectEnvironmentTests.front().tests.enabled &&
           data.objectEnvironmentTests.front().tests.pixelTests.size() >= kPixelTestQuorum;
}

template <typename P> std::optional<PixelTestCount> ModelTrackerImpl<P>::countPixelTestsAt(const P& pose) {
    if (!hasPixelTests())
        return std::nullopt;
    const std::shared_ptr<WorldPointProjector> projector = makeWorldPointProjector(PoseVariant(pose));
    if (!projector)
        return std::nullopt;
    return countPixelTests(m_model->commonModelData().objectEnvironmentTests.front().tests, m_pyramid->getLevel(0),
                           *projector, m_trackingCamera);
}

template <typename P> std::optional<bool> ModelTrackerImpl<P>::pixelTestsShow(const P& pose, size_t quorum) {
    const std::optional<PixelTestCount> count = countPixelTestsAt(pose);
    if (!count || count->known < quorum)
        return std::nullopt;
    return double(count->agreeing) >= kTrackedPixelTestShare * count->known;
}

template <typename P> bool ModelTrackerImpl<P>::acceptSearch(unsigned inlierCount) {
    if constexpr (std::is_same_v<P, SE3<float>>) {
        bool far = false;
        if (!acceptsRigidAcquisition(m_state, inlierCount, m_ransacPose, m_pose, m_model->commonModelData(),
                                     m_lockConfirmed, &far))
            return false;
        if (!far || !hasPixelTests())
            return true;
        // A lock far from the last one rests on a search of a single,
        // often blurred frame, where a few dozen chance matches of a
        // repetitive picture can agree on a pose off the picture: the
        // picture's own pixel tests must show it there.
        refineSearchPose();
        m_searchRefined = true;
        return pixelTestsShow(m_ransacPose, kPixelTestQuorum).value_or(false);
    } else {
        return true;
    }
}

template <typename P> float ModelTrackerImpl<P>::cornersApart(const SE3<float>& a, const SE3<float>& b) const {
    float apart = 0.0f;
    for (const Point3f& corner : m_model->commonModelData().boundingBoxCorners) {
        const numerics::Vector<3, float> X(corner[0], corner[1], corner[2]);
        const numerics::Vector<3, float> p = a * X, q = b * X;
        apart = std::max(apart, std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]));
    }
    return apart;
}

template <typename P> void ModelTrackerImpl<P>::refineSearchPose() {
    // A minimal sample's pose of a flat model is often tilted by several
    // degrees; the filter, started from it with its tight initial covariance,
    // would take many frames to pull it to the inliers.
    if constexpr (std::is_same_v<P, SE3<float>>) {
        SE3<float> refined;
        numerics::Matrix<6, 6> covariance;
        refinePoseFromCorrespondences(m_ransacPose, m_inliers, refined, covariance, kSearchRefinementIterations, true);
        const numerics::Vector<6, float> step = SE3<float>::ln(refined * m_ransacPose.inverse());
        bool finite = true;
        for (int i = 0; i < 6; ++i)
            finite = finite && std::isfinite(step[i]);
        if (!finite)
            return;
        // A first lock's search rests on one frame, where a small picture's
        // matches, each a pixel or two off, leave a second fit nearly as good
        // as the right one: refined from its minimal sample, the search's
        // pose often lies towards the mirrored pose, and the filter holds it
        // for many frames. The detection's pose, which the picture's pixel
        // tests checked at the frame's full size, refined over the same
        // inliers, is taken where it fits them better and stays near the
        // detection (inliers that pull it away, a covered picture's
        // look-alikes or a picture that moved since, do not show it).
        if (m_state == kNotStarted) {
            SE3<float> fromDetection;
            refinePoseFromCorrespondences(m_pose, m_inliers, fromDetection, covariance, kSearchRefinementIterations,
                                          true);
            const double pixel = 1.0 / m_trackingCamera.fx;
            const double cut = kMirrorResidualCut * kMirrorResidualCut * pixel * pixel;
            const double detectionFit = cutSquaredResiduals(fromDetection, m_inliers, cut);
            double searchFit = cutSquaredResiduals(refined, m_inliers, cut);
            if (cornersApart(fromDetection, m_pose) * float(m_camera.fx) < kDetectionRefinementPixels &&
                detectionFit < searchFit) {
                refined = fromDetection;
                searchFit = detectionFit;
            }
            // In dim light a search's few inliers can all lie on one part of
            // the picture and hold a tilt that puts the rest of it 10-20 px
            // off, a fit the tracker's restricted matching then keeps for
            // good. Where the picture's own pixel tests on this frame agree
            // more with the detection's pose, the lock starts from it and
            // from the inliers that it explains.
            // Inliers on one part of the picture (the rest covered) leave
            // its tilt open: the detection's pose can explain every one of
            // them as closely as a search's pose tens of pixels away at the
            // far corner. Where it explains nearly as many, it is the one
            // taken, unless the detection's pose refined over those inliers
            // ends at the pose kept: then they settle the tilt from either
            // start, and the detection's own pose is off by as much as that
            // refinement moved it.
            const double worstFit =
                kDetectionWorseFit * std::max(searchFit, double(2 * m_inliers.size()) * kDetectionFitFloorPixels *
                                                             kDetectionFitFloorPixels * pixel * pixel);
            const bool settled = cornersApart(fromDetection, refined) * m_camera.fx < kSettledStartsPixels;
            if ((explainsAsMany(m_pose, refined) && detectionFit <= worstFit && !settled) ||
                detectionShowsMore(refined)) {
                m_ransacPose = m_pose;
                m_inliers = inliersNear(m_pose, kDetectionInlierPixels);
                return;
            }
            // A picture found a frame or two ago as the camera turned has
            // moved since: the detection's pose explains none of this frame's
            // inliers. Where those lie on one part of the picture (the rest
            // out of view or plain), the search's pose can hold a tilt that
            // puts the far corners 10-20 px off, which the filter keeps for
            // many frames. The detection's pose turned by the shift the
            // frame's matches agree on is taken where it explains nearly as
            // many of the inliers, closely as well.
            if (const std::optional<SE3<float>> found =
                    turnedByCommonShift(m_combinedMatches, m_pose, matchThreshold(), kMinInliers)) {
                const SE3<float> turned = *found;
                const size_t closeAtTurned = inliersNear(turned, kTurnedDetectionClosePixels).size();
                const size_t closeAtSearch = inliersNear(refined, kTurnedDetectionClosePixels).size();
                if (closeAtTurned * kTurnedDetectionCloseShare.second >=
                        closeAtSearch * kTurnedDetectionCloseShare.first &&
                    explainsAsMany(turned, refined) && cutSquaredResiduals(turned, m_inliers, cut) <= worstFit) {
                    m_ransacPose = turned;
                    m_inliers = inliersNear(turned, kDetectionInlierPixels);
                    return;
                }
            }
        }
        m_ransacPose = refined;
        // RANSAC's inliers lie within 3 pixels of a minimal sample's pose;
        // those far from the refined pose still pull it. Refine once more
        // over the close ones, which then start the filter.
        const std::vector<WorldImageCorrespondence>& close = inliersNear(refined, kCloseInlierPixels);
        if (close.size() >= kPredictionMinimum) {
            SE3<float> second;
            refinePoseFromCorrespondences(refined, close, second, covariance, kSearchRefinementIterations, false);
            m_ransacPose = second;
            m_inliers = close;
        }
    }
}

template <typename P>
const std::vector<WorldImageCorrespondence>& ModelTrackerImpl<P>::inliersNear(const SE3<float>& pose, double pixels) {
    const float limit = float(pixels / m_trackingCamera.fx);
    m_closeInliers.clear();
    for (const auto& c : m_inliers) {
        const auto q = pose * c.worldPoint;
        const float du = q[0] / q[2] - c.imagePoint[0], dv = q[1] / q[2] - c.imagePoint[1];
        if (du * du + dv * dv < limit * limit)
            m_closeInliers.push_back(c);
    }
    return m_closeInliers;
}

template <typename P> bool ModelTrackerImpl<P>::explainsAsMany(const P& pose, const P& searched) {
    if constexpr (std::is_same_v<P, SE3<float>>) {
        const size_t atPose = inliersNear(pose, kDetectionInlierPixels).size();
        const size_t atSearch = inliersNear(searched, kDetectionInlierPixels).size();
        return atPose >= kPredictionMinimum &&
               atPose * kDetectionExplainsShare.second >= atSearch * kDetectionExplainsShare.first;
    } else {
        return false;
    }
}

template <typename P> bool ModelTrackerImpl<P>::detectionShowsMore(const P& searched) {
    const std::optional<PixelTestCount> detection = countPixelTestsAt(m_pose), search = countPixelTestsAt(searched);
    if (!detection || !search || detection->known < kPixelTestQuorum || search->known < kPixelTestQuorum)
        return false;
    return uint64_t(detection->agreeing) * search->known > uint64_t(search->agreeing) * detection->known;
}

template <typename P> void ModelTrackerImpl<P>::weighMirroredPose() {
    if constexpr (std::is_same_v<P, SE3<float>>) {
        // Six inliers leave no residual to weigh by. A fast picture's are
        // smeared along its motion and tip a face-on picture panned 20 px a
        // frame off its pose; a picture moving less than twice as fast as
        // the fast-motion mark is weighed as a still one (a lock on the
        // mirrored pose made as a pan of 10 px a frame began was otherwise
        // held 10 px off for the whole pan).
        if (m_inliers.size() <= kPredictionMinimum || (m_movedFast && m_pixelsAFrame > kMirrorFastestPixels))
            return;
        SE3<float> held, turned, mirrored;
        numerics::Matrix<6, 6> covariance;
        // The filter's pose lies next to its own fit, the turned one next to
        // the other: a few steps reach each.
        refinePoseFromCorrespondences(m_refiner->getPose(), m_inliers, held, covariance, kMirrorHeldIterations, true);
        // Points off one plane, or a plane seen along its normal, have no
        // second pose.
        if (!mirroredPlanarPose(held, m_inliers, turned)) {
            m_mirrorEvidence = 0.0;
            return;
        }
        refinePoseFromCorrespondences(turned, m_inliers, mirrored, covariance, kMirrorTurnedIterations, true);
        const double pixel = 1.0 / m_trackingCamera.fx;
        // Where the two put the picture alike, either will do; weighing them
        // there only adds chance to the sum.
        if (!(cornersApart(held, mirrored) > kMirrorDistinctPixels * pixel)) {
            m_mirrorEvidence = 0.0;
            return;
        }
        const double cut = kMirrorResidualCut * kMirrorResidualCut * pixel * pixel;
        const double heldFit = cutSquaredResiduals(held, m_inliers, cut);
        const double mirroredFit = cutSquaredResiduals(mirrored, m_inliers, cut);
        // Two residuals an inlier, six of them taken by the pose.
        const double variance =
            std::max(heldFit / double(2 * m_inliers.size() - 6), kMirrorMinimumVariance * pixel * pixel);
        if (variance > kMirrorCleanVariance * pixel * pixel)
            return;
        const double gain = (heldFit - mirroredFit) / variance;
        if (!std::isfinite(gain))
            return;
        m_mirrorEvidence = std::max(kMirrorFloor, m_mirrorEvidence + gain - kMirrorDrift);
        if (m_mirrorEvidence < kMirrorEvidence)
            return;
        m_refiner->movePose(mirrored);
        m_mirrorEvidence = 0.0;
    }
}

template <typename P> void ModelTrackerImpl<P>::moveToSharpFit() {
    if constexpr (std::is_same_v<P, SE3<float>>) {
        const bool slow = !frameBlurred();
        const size_t needed = slow ? kSlowFitInliers : kSharpFitInliers;
        if (m_inliers.size() < needed)
            return;
        const SE3<float> held = m_refiner->getPose();
        const double pixel = 1.0 / m_camera.fx;
        const double cut = kSharpFitResidualPixels * kSharpFitResidualPixels * pixel * pixel;
        const double floor = kSlowFitFloorPixels * pixel;
        const double heldCost = slow ? cutSquaredResiduals(held, m_inliers, cut) : 0.0;
        if (slow) {
            // Most sharp frames agree with the filter: a single step of the
            // fit from its pose, which gains next to nothing on the inliers,
            // shows it before the full fits are paid for.
            SE3<float> stepped;
            numerics::Matrix<6, 6> covariance;
            refinePoseFromCorrespondences(held, m_inliers, stepped, covariance, 1, true);
            if (heldCost - cutSquaredResiduals(stepped, m_inliers, cut) <=
                kSlowFitScreenShare * double(m_inliers.size()) * floor * floor)
                return;
        }
        struct Fit {
            SE3<float> pose;
            numerics::Matrix<6, 6> covariance;
            double squares = 0.0; // of the close inliers' residuals
            size_t close = 0;     // inliers within kSharpFitResidualPixels
        };
        const auto fitFrom = [&](const SE3<float>& start) {
            Fit fit;
            refinePoseFromCorrespondences(start, m_inliers, fit.pose, fit.covariance, kSearchRefinementIterations,
                                          true);
            for (const WorldImageCorrespondence& c : m_inliers) {
                const double squared = squaredResidual(fit.pose, c);
                if (squared < cut) {
                    fit.squares += squared;
                    ++fit.close;
                }
            }
            return fit;
        };
        // The robust refinement stays in the basin it starts in: from the
        // held pose it ends near it when the frame shows the picture far
        // from there. So the pose RANSAC last found (this frame's, unless the
        // prediction explained the frame's matches) is refined too, and the
        // fit that keeps more of this frame's inliers close is taken. A
        // repetitive picture's RANSAC pose may have slipped by a period of
        // its pattern, where as many inliers fit: there the held pose alone
        // is refined.
        Fit best = fitFrom(held);
        if (!matchesAmbiguous()) {
            Fit own = fitFrom(m_ransacPose);
            if (own.close > best.close)
                best = std::move(own);
        }
        const SE3<float>& fit = best.pose;
        const numerics::Matrix<6, 6>& covariance = best.covariance;
        const double squares = best.squares;
        const size_t close = best.close;
        if (4 * close < 3 * needed)
            return;
        // Two residuals an inlier, six of them taken by the pose.
        const double variance = squares / double(2 * close - 6);
        if (slow && heldCost - cutSquaredResiduals(fit, m_inliers, cut) <=
                        double(m_inliers.size()) * std::max(variance, floor * floor))
            return;
        double worst = 0.0;
        for (const Point3f& corner : m_model->commonModelData().boundingBoxCorners) {
            const std::optional<double> spread =
                largestProjectedVariance(fit, covariance, numerics::Vector<3, float>(corner[0], corner[1], corner[2]));
            if (!spread)
                return;
            worst = std::max(worst, *spread);
        }
        const double deviation = std::sqrt(variance * worst) * m_camera.fx;
        const double apart = cornersApart(fit, held) * m_camera.fx;
        if (std::isfinite(deviation) && deviation <= kSharpFitSpreadPixels &&
            apart > std::max(kSharpFitApartPixels, kSharpFitDeviations * deviation))
            m_refiner->movePose(fit);
    }
}

template <typename P>
typename ModelTrackerImpl<P>::Background ModelTrackerImpl<P>::backgroundMotion(const P& now) const {
    if constexpr (!std::is_same_v<P, SE3<float>>) {
        return Background::kUnknown;
    } else {
        if (!m_hasLastFrame)
            return Background::kUnknown;
        const imageprocessing::ViewF<8> current = m_pyramid->getLevel(kBackgroundLevel);
        const int w = int(current.width()), h = int(current.height());
        if (unsigned(w) != m_lastFrame->width || unsigned(h) != m_lastFrame->height || w < 8 || h < 8)
            return Background::kUnknown;
        // The box around the picture's outline at both frames, and the
        // motion of its centre, on this level.
        const Camera c = cameraForLevel(m_camera, m_trackingLevel + kBackgroundLevel);
        float left = HUGE_VALF, top = HUGE_VALF, right = -HUGE_VALF, bottom = -HUGE_VALF;
        Point2 centres[2];
        const SE3<float>* poses[2] = {&m_lastFramePose, &now};
        for (int k = 0; k < 2; ++k) {
            Point2 sum(0, 0);
            for (const Point3f& corner : m_model->commonModelData().boundingBoxCorners) {
                const auto q = *poses[k] * numerics::Vector<3, float>(corner[0], corner[1], corner[2]);
                if (!(q[2] > 0))
                    return Background::kUnknown;
                const float u = float(c.fx * q[0] / q[2] + c.cx), v = float(c.fy * q[1] / q[2] + c.cy);
                if (!std::isfinite(u) || !std::isfinite(v))
                    return Background::kUnknown;
                left = std::min(left, u);
                right = std::max(right, u);
                top = std::min(top, v);
                bottom = std::max(bottom, v);
                sum = sum + Point2(u, v);
            }
            centres[k] = sum * 0.25f;
        }
        const float dx = centres[1][0] - centres[0][0], dy = centres[1][1] - centres[0][1];
        const float largest = std::max(std::fabs(dx), std::fabs(dy));
        if (!(largest < float(std::min(w, h)) / 4))
            return Background::kUnknown;
        // The last frame is sampled at x - (dx, dy), inside it.
        const int margin = int(std::ceil(largest)) + 1;
        const imageprocessing::ViewF<8> last = m_lastFrame->view();
        double still = 0.0, moved = 0.0;
        size_t count = 0;
        for (int y = margin; y < h - margin; ++y) {
            const uint8_t* row = current.row(y);
            const uint8_t* lastRow = last.row(y);
            for (int x = margin; x < w - margin; ++x) {
                if (float(x) >= left - 1 && float(x) <= right + 1 && float(y) >= top - 1 && float(y) <= bottom + 1)
                    continue;
                const double unshifted = double(row[x]) - double(lastRow[x]);
                const double shifted = double(row[x]) - double(bilinearSample(last, float(x) - dx, float(y) - dy));
                still += unshifted * unshifted;
                moved += shifted * shifted;
                ++count;
            }
        }
        if (double(count) < kBackgroundLeastShare * double(w) * double(h))
            return Background::kUnknown;
        if (moved < kBackgroundMovedShare * still)
            return Background::kMovedWithPicture;
        if (still < kBackgroundMovedShare * moved)
            return Background::kHeldStill;
        return Background::kUnknown;
    }
}

template <typename P> void ModelTrackerImpl<P>::judgeWhatMoves() {
    if (centreStep(m_lastFramePose, m_refiner->getPose()) < kBackgroundJudgedPixels)
        return;
    const Background background = backgroundMotion(m_refiner->getPose());
    if (background == Background::kUnknown)
        return;
    m_pictureMovesAlone = background == Background::kHeldStill;
    m_refiner->setPictureMovesAlone(m_pictureMovesAlone);
}

template <typename P> void ModelTrackerImpl<P>::keepLastFrame() {
    m_hasLastFrame = false;
    if constexpr (std::is_same_v<P, SE3<float>>) {
        if (m_state == kNotStarted)
            return;
        if (!m_lastFrame->keep(m_pyramid->getLevel(kBackgroundLevel)))
            return;
        m_lastFramePose = m_pose;
        m_hasLastFrame = true;
    }
}

template <typename P> void ModelTrackerImpl<P>::weighUncheckedFit(bool& predictionSufficed) {
    if constexpr (std::is_same_v<P, SE3<float>>) {
        if (!m_followsMotion || m_pixelsAFrame <= kUncheckedFitMotionPixels || !hasPixelTests())
            return;
        m_checkedInliers.swap(m_inliers);
        const SE3<float> checkedPose = m_ransacPose;
        const bool checkedSufficed = predictionSufficed;
        // The unchecked fit draws from a copy of the generator, so that the
        // tracker's other fits draw the samples they would without it.
        const FastReseedableRansacRNG generator = m_rng;
        const bool taken = findInliers(m_trackingLevel, m_trackingLevel, false, predictionSufficed) &&
                           m_inliers.size() >= std::max(kUncheckedFitInliers, m_checkedInliers.size()) &&
                           pixelTestsShow(m_ransacPose, kPixelTestQuorum).value_or(false);
        m_rng = generator;
        if (taken)
            return;
        m_inliers.swap(m_checkedInliers);
        m_ransacPose = checkedPose;
        predictionSufficed = checkedSufficed;
    }
}

template <typename P> void ModelTrackerImpl<P>::updateFromReference() {
    if (!m_hasReferenceImage)
        return;
    m_refiner->updateFromPointMeasurements(m_pyramid->getLevel(kReferenceLevel), m_referencePixels->view(),
                                           m_referencePose, m_coarseCamera,
                                           m_model->commonModelData().boundingBoxCorners);
}

template <typename P> void ModelTrackerImpl<P>::storeReferenceImage() {
    if (!m_referencePixels->keep(m_pyramid->getLevel(kReferenceLevel)))
        return;
    m_referencePose = m_refiner->getPose();
    m_hasReferenceImage = true;
}

template <typename P> bool ModelTrackerImpl<P>::doMatching(int k, bool restricted, bool& predictionSufficed) {
    if (restricted) {
        const P near = matchingPose();
        addLevelMatches(unsigned(k), &near);
    } else {
        addLevelMatches(unsigned(k), nullptr);
    }
    return findInliers(m_trackingLevel + unsigned(k), m_trackingLevel, restricted, predictionSufficed);
}

template <typename P> void ModelTrackerImpl<P>::addLevelMatches(unsigned k, const P* near) {
    const imageprocessing::ViewF<8> view = m_pyramid->getLevel(k);
    const LevelKeyPoints& keyPoints = m_keyPoints->getLevel(k);
    const unsigned level = m_trackingLevel + k;
    findMatches(near, view, level, keyPoints.m_darkCorners, true);
    findMatches(near, view, level, keyPoints.m_brightCorners, false);
}

template <typename P> float ModelTrackerImpl<P>::matchThreshold() const {
    return float(kThresholdAt600 * (600.0 / m_camera.fx) * (600.0 / m_camera.fy));
}

template <typename P> void ModelTrackerImpl<P>::appendInlier(const PointFeatureMatch& m) {
    m_inliers.push_back({numerics::Vector<3>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]),
                         numerics::Vector<2>(m.imagePoint[0], m.imagePoint[1])});
}

template <typename P> void ModelTrackerImpl<P>::appendMatchesExplainedBy(const P& pose) {
    const float threshold = matchThreshold();
    for (const PointFeatureMatch& m : m_combinedMatches) {
        float u, v;
        if (!TrackerTraits<P>::predict(pose, m.modelPoint, u, v))
            continue;
        const float du = u - m.imagePoint[0], dv = v - m.imagePoint[1];
        if (du * du + dv * dv < threshold * float(1u << (2 * m.pyramidLevel)))
            appendInlier(m);
    }
}

template <typename P> bool ModelTrackerImpl<P>::searchNear(const P& pose, size_t least) {
    if constexpr (!std::is_same_v<P, SE3<float>>) {
        return false;
    } else {
        m_combinedMatches.clear();
        m_matcher->setPose(pose);
        addLevelMatches(0, &pose);
        addLevelMatches(1, &pose);
        const std::optional<SE3<float>> found = turnedByCommonShift(m_combinedMatches, pose, matchThreshold(), least);
        if (!found)
            return false;
        const P turned = *found;
        m_inliers.clear();
        appendMatchesExplainedBy(turned);
        if (m_inliers.size() <= least) {
            m_inliers.clear();
            return false;
        }
        m_ransacPose = turned;
        // The turned pose keeps the shape `pose` gave the picture, which the
        // frame's smeared matches would only tilt.
        m_searchRefined = true;
        return true;
    }
}

template <typename P> bool ModelTrackerImpl<P>::searchBothLevels(bool& predictionSufficed) {
    if constexpr (!std::is_same_v<P, SE3<float>>) {
        bool success = false;
        for (int k = 0; k < 2 && !success; ++k)
            success = doMatching(k, false, predictionSufficed);
        return success;
    }
    const bool finest = doMatching(0, false, predictionSufficed);
    // A picture tracked at rest is searched for on the finest level, as
    // before; both levels are weighed for a first lock and after fast
    // motion, unless the finest level's fit rests on enough corners to be
    // sharp (a still picture's hundreds).
    if (finest && ((m_state != kNotStarted && !m_movedFast) || m_inliers.size() >= kSharpSearchInliers))
        return true;
    const size_t finestCount = finest ? m_inliers.size() : 0;
    m_finestPose = m_ransacPose;
    m_finestInliers.swap(m_inliers);
    // Then both levels' matches together, as the second attempt takes
    // them: under a motion's blur the coarser level keeps corners the
    // finest has lost, and a fit on the finest level's few, smeared ones
    // is often tilted. It is taken when clearly better supported.
    const bool both = doMatching(1, false, predictionSufficed);
    // After fast motion that needs as many inliers as a finest level's
    // search: fewer, on blurred corners, were often tens of pixels off.
    const bool usable = both && (!m_movedFast || m_inliers.size() > kFinestLevelMinimum);
    if (usable && double(m_inliers.size()) >= kBothLevelsFactor * double(finestCount))
        return true;
    if (!finest)
        return false;
    m_ransacPose = m_finestPose;
    m_inliers.swap(m_finestInliers);
    return true;
}

template <typename P>
void ModelTrackerImpl<P>::findMatches(const P* near, const imageprocessing::ViewF<8>& image, unsigned level,
                                      const CornerList& corners, bool binPositive) {
    if (near)
        m_matcher->matchFeaturesWithPose(m_combinedMatches, *near, image, level, corners, binPositive);
    else
        m_matcher->matchFeatures(m_combinedMatches, image, level, corners, binPositive);
}

template <typename P>
bool ModelTrackerImpl<P>::findInliers(unsigned level, unsigned trackingLevel, bool restricted,
                                      bool& predictionSufficed) {
    using Traits = TrackerTraits<P>;
    m_inliers.clear();
    m_inlierFlags.clear();
    m_predictedInliers.clear();
    predictionSufficed = false;
    if constexpr (Traits::kPredictionTest) {
        if (restricted) {
            appendMatchesExplainedBy(matchingPose());
            if (m_inliers.size() >= kPredictionMinimum &&
                m_inliers.size() * kPredictionShare >= m_combinedMatches.size()) {
                predictionSufficed = true;
                return true;
            }
            m_predictedInliers.swap(m_inliers);
            m_inliers.clear();
        }
    }
    const P predictionFitFrom = m_ransacPose;

    const size_t n = m_combinedMatches.size();
    if (n < kMinimalSampleSize<P>) {
        m_inlierFlags.assign(n, false);
        return false;
    }
    if (isSphericalModel(m_model->commonModelData())) {
        removeDuplicateMatches(m_combinedMatches.data(), m_combinedMatches.data() + n, m_deduplicated);
        m_combinedMatches.swap(m_deduplicated);
    }
    const size_t count = m_combinedMatches.size();
    selectPrimaryMatches(m_combinedMatches, m_primary, kPrimaryMinimum, kPrimaryMaximum);
    unsigned c = ransacInliersFromPrimaryMatches(m_primary, unsigned(m_primary.size()), restricted);
    if (level == trackingLevel && c <= kFinestLevelMinimum) {
        if (!restricted)
            return false;
        c = ransacInliersFromPrimaryMatches(m_primary, unsigned(m_primary.size()), false);
        if (c <= kFinestLevelMinimum)
            return false;
    }
    if (level != trackingLevel && c == 0) {
        m_inlierFlags.assign(count, false);
        return true;
    }
    if (m_inlierFlags.size() == count) {
        for (size_t i = 0; i < count; ++i)
            if (m_inlierFlags[i])
                appendInlier(m_combinedMatches[i]);
    } else {
        m_inlierFlags.assign(count, false);
    }
    // RANSAC samples a share of the hypotheses; the prediction is one more.
    // Where it explains more of the matches than the consensus RANSAC found
    // (on a partly covered picture RANSAC sometimes settles on a fit that
    // leans on the cover's look-alikes), the frame is measured on the
    // prediction's matches, as when they are half of all.
    if (m_predictedInliers.size() >= kPredictionMinimum && m_predictedInliers.size() > m_inliers.size()) {
        m_ransacPose = predictionFitFrom;
        m_inliers.swap(m_predictedInliers);
        m_inlierFlags.clear();
        predictionSufficed = true;
    }
    return true;
}

template <typename P>
unsigned ModelTrackerImpl<P>::ransacInliersFromPrimaryMatches(const std::vector<PointFeatureMatch>& primary,
                                                              unsigned count, bool restricted) {
    const unsigned budget = hasValidPose() ? count / 2 : count * 2;
    Checks<P> checks = TrackerTraits<P>::checks(m_model->commonModelData(), *m_refiner, restricted, m_followsMotion);
    const float threshold = matchThreshold();
    return ransacOverBaseMatches<P>(
        MatchRange(primary.data(), primary.data() + count),
        MatchRange(m_combinedMatches.data(), m_combinedMatches.data() + m_combinedMatches.size()), m_inlierCalculator,
        m_rng, 0.0f, budget, 0, m_ransacPose, m_inlierFlags, m_ransacScratch, checks.pose.get(),
        checks.consistency.get(), checks.inlier.get(), nullptr, threshold);
}

template class ModelTrackerImpl<SE3<float>>;
template class ModelTrackerImpl<Homography<float>>;
template class ModelTrackerImpl<FundamentalMatrix<float>>;

} // namespace orvanta::vision::tracking
