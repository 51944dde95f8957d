/*
 * Recomputes a pose from the matches flagged as inliers, with one routine each for a planar
 * similarity, a pose with focal length, a homography and a rigid pose. Each gathers the flagged
 * matches into the form its solver takes, and all but the rigid refit return false without solving
 * when there are too few. The homography refit also compares its estimate with the incoming pose
 * before replacing it. The rigid refit starts from the incoming pose and, for points on one plane,
 * tries a second start tilted the other way.
 */
#include "vision/visualtracking/geometry/refittoinliers.h"

#include <algorithm>
#include <cmath>

#include "vision/visualtracking/geometry/homographyestimation.h"
#include "vision/visualtracking/geometry/leastsquaressim2.h"
#include "vision/visualtracking/geometry/poseandfocallengthclass.h"
#include "vision/visualtracking/geometry/poserefinement.h"

namespace orvanta::vision::tracking {

using numerics::Dynamic;
using numerics::Vector;

namespace {

// Visits inliers in ascending match order. The shorter of the two lists sets the bound, so a match
// without a flag counts as an outlier and a surplus flag is ignored.
template <typename Visit> void forEachInlier(const RefitState& state, Visit visit) {
    const size_t n = std::min(state.matches.size(), state.inlierFlags.size());
    for (size_t i = 0; i < n; ++i)
        if (state.inlierFlags[i])
            visit(state.matches[i]);
}

// Drops the model z, so callers treat the model as a flat picture in x and y.
PlanarCorrespondences planarInliers(const RefitState& state) {
    PlanarCorrespondences correspondences;
    forEachInlier(state, [&](const PointFeatureMatch& m) {
        correspondences.emplace_back(Vector<2>(m.modelPoint[0], m.modelPoint[1]),
                                     Vector<2>(m.imagePoint[0], m.imagePoint[1]));
    });
    return correspondences;
}

} // namespace

bool refitSim2ToInliers(const RefitState& state, numerics::Sim2<float>& pose) {
    const PlanarCorrespondences correspondences = planarInliers(state);
    // One point pair gives two equations, while a planar similarity has four unknowns: rotation,
    // scale and two shifts.
    if (correspondences.size() < 2)
        return false;
    return getBestFitSim2D(correspondences, pose);
}

bool refitPoseAndFocalLengthToInliers(const RefitState& state, PoseAndFocalLength<float>& pose) {
    std::vector<Vector<3>> modelPoints;
    std::vector<Vector<2>> imagePoints;
    forEachInlier(state, [&](const PointFeatureMatch& m) {
        modelPoints.emplace_back(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]);
        imagePoints.emplace_back(m.imagePoint[0], m.imagePoint[1]);
    });
    // The minimiser needs at least as many residuals as its four parameters.
    if (imagePoints.size() < 2)
        return false;
    // Two residuals per point, so the minimum of two inliers gives exactly four.
    Vector<Dynamic> combined(int(2 * imagePoints.size()));
    copyListOf2DVectorsIntoSingleCombinedVector(imagePoints, combined);
    fitPoseAndFocalLength(pose, modelPoints, combined);
    return true;
}

bool refitHomographyToInliers(const RefitState& state, numerics::Homography<float>& pose) {
    const PlanarCorrespondences correspondences = planarInliers(state);
    if (correspondences.size() < 4)
        return false;
    // The estimator takes 3D world points, so the planar model points are put back on z = 0.
    std::vector<WorldImageCorrespondence> lifted;
    lifted.reserve(correspondences.size());
    for (const auto& [model, image] : correspondences)
        lifted.push_back({Vector<3>(model[0], model[1], 0.0f), image});

    const uint32_t w = state.imageSize.width, h = state.imageSize.height;
    const float fx = float(state.camera.fx);
    // Half the image diagonal in normalised units: 640 by 480 with fx = 500 gives 800 / 1000 =
    // 0.8.
    const float sigma = std::sqrt(float(w * w + h * h)) / (2 * fx);
    const numerics::Homography<float> estimate = estimateHomography(lifted, sigma);
    // One pixel squared in normalised units, 4e-6 for fx = 500. Flooring the old error per point
    // keeps a pose that already fits almost exactly from rejecting an estimate that is worse by a
    // fraction of a pixel.
    const float floor = 1.0f / float(state.camera.fx * state.camera.fx);
    float newError = 0, oldError = 0;
    for (const auto& [model, image] : correspondences) {
        const Vector<2> dNew = estimate.transformPoint(model) - image;
        const Vector<2> dOld = pose.transformPoint(model) - image;
        newError += dNew * dNew;
        oldError += std::max(dOld * dOld, floor);
    }
    // With every old error at the floor, the estimate passes up to a root mean square error of
    // about 1.22 pixels, the square root of 1.5.
    if (newError > 1.5f * oldError)
        return false;
    pose = estimate;
    return true;
}

namespace {

constexpr int kSE3RefitIterations = 7;

// The summed squared reprojection error (normalised units); infinite when a
// point is not in front of the camera.
double reprojectionCost(const numerics::SE3<float>& pose,
                        const std::vector<WorldImageCorrespondence>& correspondences) {
    double cost = 0;
    for (const WorldImageCorrespondence& c : correspondences) {
        const Vector<3> q = pose.m_rotation * c.worldPoint + pose.m_translation;
        // Written as a negation so that a NaN depth is rejected too.
        if (!(q[2] > 0))
            return INFINITY;
        const double dx = double(q[0]) / q[2] - c.imagePoint[0], dy = double(q[1]) / q[2] - c.imagePoint[1];
        cost += dx * dx + dy * dy;
    }
    return std::isfinite(cost) ? cost : INFINITY;
}

} // namespace

// Turns the pose about the points' centre so that the plane's normal lands on its mirror image
// across the line of sight. Returns false, leaving mirrored unwritten, for fewer than four points,
// for points that do not share one model z, or where no distinct second pose can be formed.
bool mirroredPlanarPose(const numerics::SE3<float>& pose, const std::vector<WorldImageCorrespondence>& correspondences,
                        numerics::SE3<float>& mirrored) {
    if (correspondences.size() < 4)
        return false;
    const float z = correspondences[0].worldPoint[2];
    Vector<3> centre(0.0f, 0.0f, 0.0f);
    for (const WorldImageCorrespondence& c : correspondences) {
        // The comparison is exact, because the normal used below is the model's z axis and holds
        // only for a plane of constant z.
        if (c.worldPoint[2] != z)
            return false;
        centre += c.worldPoint;
    }
    centre *= 1.0f / float(correspondences.size());
    // The plane's normal and the line of sight to the points' centre, in
    // camera coordinates.
    const auto& R = pose.m_rotation.m_matrix;
    const Vector<3> p = pose.m_rotation * centre + pose.m_translation;
    const double length = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
    if (!(length > 0) || !std::isfinite(length))
        return false;
    const double v[3] = {p[0] / length, p[1] / length, p[2] / length};
    // The third column of the rotation is the model's z axis in camera coordinates.
    const double n[3] = {R[0][2], R[1][2], R[2][2]};
    const double d = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
    // The normal mirrored about the line of sight, and the turn from one to
    // the other.
    const double m[3] = {2 * d * v[0] - n[0], 2 * d * v[1] - n[1], 2 * d * v[2] - n[2]};
    // The cross product of n and m, both unit length, so its length is the sine of the turn. For v
    // = (0, 0, 1) and n = (0.6, 0, 0.8), m is (-0.6, 0, 0.8) and the axis is (0, -0.96, 0).
    const double axis[3] = {n[1] * m[2] - n[2] * m[1], n[2] * m[0] - n[0] * m[2], n[0] * m[1] - n[1] * m[0]};
    const double sine = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // Seen straight along its normal the plane has no second pose.
    if (!(sine > 1e-6))
        return false;
    // The angle is divided by the sine because axis still has that length; the product is then a
    // unit axis times the angle. In the example atan2(0.96, 0.28) is about 73.7 degrees, twice the
    // tilt.
    const double angle = std::atan2(sine, n[0] * m[0] + n[1] * m[1] + n[2] * m[2]) / sine;
    const numerics::SO3<float> turn =
        numerics::SO3<float>::exp(Vector<3>(float(axis[0] * angle), float(axis[1] * angle), float(axis[2] * angle)));
    mirrored.m_rotation = turn * pose.m_rotation;
    // Keeps the centre at p, so only the tilt about it changes.
    mirrored.m_translation = p - mirrored.m_rotation * centre;
    return true;
}

bool refitSE3ToInliers(const RefitState& state, numerics::SE3<float>& pose) {
    std::vector<WorldImageCorrespondence> correspondences;
    forEachInlier(state, [&](const PointFeatureMatch& m) {
        correspondences.push_back({Vector<3>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]),
                                   Vector<2>(m.imagePoint[0], m.imagePoint[1])});
    });
    numerics::SE3<float> refined;
    numerics::Matrix<6, 6> covariance;
    // Refined before mirroring, since the mirrored start is built from this pose's normal and
    // centre.
    refinePoseFromCorrespondences(pose, correspondences, refined, covariance, kSE3RefitIterations, false);
    // A flat picture seen small or from afar has two poses that explain its
    // points almost equally, one tilted each way; the hypothesis may lie near
    // either. The other one is refined too, and the pose that explains the
    // inliers better is kept.
    numerics::SE3<float> mirrored;
    if (mirroredPlanarPose(refined, correspondences, mirrored)) {
        numerics::SE3<float> other;
        refinePoseFromCorrespondences(mirrored, correspondences, other, covariance, kSE3RefitIterations, false);
        // Strictly less, so a tie, or two infinite costs, keeps the pose refined from the
        // hypothesis.
        if (reprojectionCost(other, correspondences) < reprojectionCost(refined, correspondences))
            refined = other;
    }
    pose = refined;
    return true;
}

} // namespace orvanta::vision::tracking
