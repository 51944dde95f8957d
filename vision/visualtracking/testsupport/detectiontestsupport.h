#pragma once

// Synthetic matches of a flat model seen at a known pose, for the tests of
// the detection core.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/types/pointfeaturematch.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::testsupport {

inline const Camera kTestCamera{600, 600, 319.5, 239.5};

// One match of image point (x, y) to model point (X, Y, Z) found on `level`.
inline PointFeatureMatch makeTestMatch(float x, float y, float X, float Y, float Z, uint32_t level) {
    PointFeatureMatch m;
    m.imagePoint[0] = x;
    m.imagePoint[1] = y;
    m.modelPoint[0] = X;
    m.modelPoint[1] = Y;
    m.modelPoint[2] = Z;
    m.pyramidLevel = level;
    return m;
}

// A 240 x 180 model (model units are pixels of the training picture, scale 1)
// with 12 flat viewpoint bins of scale i / 3.
inline CommonModelData flatTestModel(uint32_t flags = 127) {
    CommonModelData data;
    data.flags = flags;
    data.modelScale = 1.0;
    data.thresholdReference = 8;
    data.viewpointBins.resize(12);
    for (int i = 0; i < 12; ++i)
        data.viewpointBins[i].scale = static_cast<float>(i) / 3.0f;
    data.boundingBoxCorners[0] = Point3f(-120.f, -90.f, 0.f);
    data.boundingBoxCorners[1] = Point3f(120.f, -90.f, 0.f);
    data.boundingBoxCorners[2] = Point3f(120.f, 90.f, 0.f);
    data.boundingBoxCorners[3] = Point3f(-120.f, 90.f, 0.f);
    return data;
}

// Rotation about x by `tilt` and about z by `spin`, the model origin at
// (tx, ty, depth) in front of the camera.
inline numerics::SE3<float> testPose(float tilt, float spin, float depth, float tx = 0, float ty = 0) {
    const float ct = std::cos(tilt), st = std::sin(tilt), cs = std::cos(spin), ss = std::sin(spin);
    const numerics::Matrix<3, 3, float> r(cs, -ss * ct, ss * st, ss, cs * ct, -cs * st, 0.f, st, ct);
    return numerics::SE3<float>(numerics::SO3<float>(r), numerics::Vector<3, float>(tx, ty, depth));
}

// `inliers` matches that follow the pose exactly, in the viewpoint bin its
// depth gives at level 0 (600 units: bin 0), then `outliers` random ones.
inline std::vector<PointFeatureMatch> syntheticMatches(const numerics::SE3<float>& pose, int inliers, int outliers,
                                                       unsigned seed = 1, float offsetX = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<PointFeatureMatch> matches;
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    const float spin = std::atan2(R[1][0], R[0][0]);
    const int bin = std::clamp(static_cast<int>(std::lround(3.0 * std::log2(t[2] / 600.0))), 0, 11);
    for (int i = 0; i < inliers + outliers; ++i) {
        PointFeatureMatch m;
        const float x = 110.0f * u(rng) + offsetX, y = 80.0f * u(rng);
        m.modelPoint[0] = x;
        m.modelPoint[1] = y;
        m.modelOrientation = 3.0f * u(rng);
        m.viewpointBin = bin;
        m.error = int(rng() % 8);
        if (i < inliers) {
            float q[3];
            for (int k = 0; k < 3; ++k)
                q[k] = R[k][0] * x + R[k][1] * y + t[k];
            m.imagePoint[0] = q[0] / q[2];
            m.imagePoint[1] = q[1] / q[2];
            m.imageOrientation = m.modelOrientation + spin;
        } else {
            m.imagePoint[0] = 0.5f * u(rng);
            m.imagePoint[1] = 0.4f * u(rng);
            m.imageOrientation = 3.0f * u(rng);
        }
        matches.push_back(m);
    }
    return matches;
}

} // namespace orvanta::vision::tracking::testsupport
