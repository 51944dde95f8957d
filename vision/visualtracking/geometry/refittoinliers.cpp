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

template <typename Visit> void forEachInlier(const RefitState& state, Visit visit) {
    const size_t n = std::min(state.matches.size(), state.inlierFlags.size());
    for (size_t i = 0; i < n; ++i)
        if (state.inlierFlags[i])
            visit(state.matches[i]);
}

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
    Vector<Dynamic> combined(int(2 * imagePoints.size()));
    copyListOf2DVectorsIntoSingleCombinedVector(imagePoints, combined);
    fitPoseAndFocalLength(pose, modelPoints, combined);
    return true;
}

bool refitHomographyToInliers(const RefitState& state, numerics::Homography<float>& pose) {
    const PlanarCorrespondences correspondences = planarInliers(state);
    if (correspondences.size() < 4)
        return false;
    std::vector<WorldImageCorrespondence> lifted;
    lifted.reserve(correspondences.size());
    for (const auto& [model, image] : correspondences)
        lifted.push_back({Vector<3>(model[0], model[1], 0.0f), image});

    const uint32_t w = state.imageSize.width, h = state.imageSize.height;
    const float fx = float(state.camera.fx);
    const float sigma = std::sqrt(float(w * w + h * h)) / (2 * fx);
    const numerics::Homography<float> estimate = estimateHomography(lifted, sigma);
    const float floor = 1.0f / float(state.camera.fx * state.camera.fx);
    float newError = 0, oldError = 0;
    for (const auto& [model, image] : correspondences) {
        const Vector<2> dNew = estimate.transformPoint(model) - image;
        const Vector<2> dOld = pose.transformPoint(model) - image;
        newError += dNew * dNew;
        oldError += std::max(dOld * dOld, floor);
    }
    if (newError > 1.5f * oldError)
        return false;
    pose = estimate;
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
    refinePoseFromCorrespondences(pose, correspondences, refined, covariance, 7, false);
    pose = refined;
    return true;
}

} // namespace orvanta::vision::tracking
