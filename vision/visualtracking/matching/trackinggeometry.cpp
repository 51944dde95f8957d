/*
 * Geometry and descriptor search for tracking: a ray is cut with a plane, the local image warp
 * between two views is found by finite differences, and a predicted key point is matched to a
 * frame feature. The search narrows candidates by orientation, then by distance, and computes the
 * costly descriptor score last. It depends on orientation entries and bin starts that were built
 * for the same feature list.
 */
#include "vision/visualtracking/matching/trackinggeometry.h"

#include <algorithm>
#include <cmath>

#include "vision/visualtracking/features/featurepointkernels.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::SE3;
using numerics::Vector;

namespace {

Vector<3, float> rotate(const SE3<float>& pose, float x, float y, float z) {
    const auto& R = pose.m_rotation.m_matrix;
    Vector<3, float> out;
    for (int i = 0; i < 3; ++i) {
        float sum = 0.0f;
        sum += R[i][0] * x;
        sum += R[i][1] * y;
        sum += R[i][2] * z;
        out[i] = sum;
    }
    return out;
}

float dot(const Vector<3, float>& a, float x, float y, float z) {
    float sum = 0.0f;
    sum += a[0] * x;
    sum += a[1] * y;
    sum += a[2] * z;
    return sum;
}

} // namespace

Vector<3, float> intersectRayWithPlane(float x, float y, const SE3<float>& m, const SE3<float>& q,
                                       const PlaneRecord& plane) {
    // Divides by the homogeneous weight, which must not be zero.
    const float inverseW = 1.0f / plane.point[3];
    const float p[3] = {plane.point[0] * inverseW, plane.point[1] * inverseW, plane.point[2] * inverseW};
    const Vector<3, float> n = rotate(m, plane.normal[0], plane.normal[1], plane.normal[2]);
    Vector<3, float> pc = rotate(m, p[0], p[1], p[2]);
    for (int i = 0; i < 3; ++i)
        pc[i] += m.m_translation[i];
    const float num = dot(n, pc[0], pc[1], pc[2]);
    const float den = dot(n, x, y, 1.0f);
    // The ray is lambda * (x, y, 1), so lambda is the depth of the hit. For the plane z = 2 with
    // normal (0, 0, 1), num is 2 and den is 1, and the ray (0.5, -0.25) meets it at (1, -0.5, 2).
    const float lambda = num / den;
    Vector<3, float> hit = rotate(q, lambda * x, lambda * y, lambda);
    for (int i = 0; i < 3; ++i)
        hit[i] += q.m_translation[i];
    return hit;
}

Matrix<2, 2, float> localWarpBetweenViews(const Vector<4, float>& c, const SE3<float>& a, const SE3<float>& aInverse,
                                          const SE3<float>& b) {
    const Vector<4, float> X = a.transformHomogeneous(c);
    // Depth divided by 600 is the sideways step that moves the image by one pixel in view a,
    // whatever the depth.
    const float s = X[2] * 0.0016666667f;
    Vector<4, float> Xx = X, Xy = X;
    Xx[0] += s;
    Xy[1] += s;
    // Goes from view a's coordinates back to the map and on into view b, because the shifted
    // points exist only in a's coordinates.
    const SE3<float> M = b * aInverse;
    const Vector<4, float> P = b.transformHomogeneous(c);
    const float r = 1.0f / P[2];
    const float px = P[0] * r, py = P[1] * r;
    const Vector<4, float> Qx = M.transformHomogeneous(Xx);
    const Vector<4, float> Qy = M.transformHomogeneous(Xy);
    const float rx = 1.0f / Qx[2], ry = 1.0f / Qy[2];
    Matrix<2, 2, float> J;
    // Column 0 is the pixel shift in b caused by the x step, column 1 that of the y step. At depth
    // 4 the step is 4/600; seen from depth 2 it becomes 600 * (4/600) / 2 = 2 pixels.
    J[0][0] = 600.0f * (Qx[0] * rx - px);
    J[1][0] = 600.0f * (Qx[1] * rx - py);
    J[0][1] = 600.0f * (Qy[0] * ry - px);
    J[1][1] = 600.0f * (Qy[1] * ry - py);
    return J;
}

Matrix<2, 2, float> localWarpBetweenViews(Vector<4, float> c, SE3<float> a, SE3<float> b) {
    return localWarpBetweenViews(c, a, a.inverse(), b);
}

bool findBestFeatureMatch(const std::vector<FeaturePosition>& positions, const uint8_t* descriptors,
                          const std::vector<OrientationEntry>& orientations, const OrientationBinStarts& binStarts,
                          unsigned level, FeaturePosition predicted, float orientation, const uint8_t* queryDescriptor,
                          int32_t& bestFeature, uint16_t& bestScore) {
    bestFeature = 0;
    // The start value doubles as the acceptance threshold. When nothing beats it bestFeature stays
    // 0, which is also a valid index, so callers must check the return value.
    bestScore = 55704;
    // Level 0 allows 64 pixels, level 1 allows 32, and from level 7 on just the exact position
    // passes. The guard avoids a shift by 32 or more bits, which is undefined.
    const int32_t radius2 = level < 16 ? int32_t(4096u >> (2 * level)) : 0;
    auto examine = [&](const OrientationEntry& entry, bool orientationTest) {
        if (orientationTest && !(double(std::fabs(entry.orientation - orientation)) < 0.5235987755982988))
            return;
        const int f = entry.index;
        if (f < 0 || size_t(f) >= positions.size())
            return;
        const int32_t dx = positions[size_t(f)].x - predicted.x, dy = positions[size_t(f)].y - predicted.y;
        if (dx * dx + dy * dy > radius2)
            return;
        uint16_t score = 0;
        dotProducts3x128Neon(queryDescriptor, descriptors + size_t(f) * 128, &score);
        // A strict comparison, so among equal scores the feature examined first wins.
        if (score > bestScore) {
            bestScore = score;
            bestFeature = f;
        }
    };
    const int n = static_cast<int>(orientations.size());
    // A short list is scanned whole with the exact angle test, and binStarts is not read.
    if (n <= 9) {
        for (const OrientationEntry& entry : orientations)
            examine(entry, true);
    } else {
        int s = 0, e = 0, bin = 0;
        findFeaturesInOrientationRange(orientations, orientation, binStarts, s, e, bin);
        if (s < e) {
            for (int i = s; i < e; ++i)
                examine(orientations[size_t(i)], false);
        } else if (s > e) {
            // The window wraps past +-pi: it continues at the start of the
            // same polarity group, never into the other group.
            const int groupStart = std::clamp(binStarts[0], 0, n), groupEnd = std::clamp(binStarts[12], 0, n);
            for (int i = s; i < groupEnd; ++i)
                examine(orientations[size_t(i)], false);
            for (int i = groupStart; i < std::min(e, groupEnd); ++i)
                examine(orientations[size_t(i)], false);
        } else {
            // An empty window still gives the entry at s a chance, now with the exact angle test,
            // since no range vouches for it. At s == n there is no such entry.
            if (s >= n)
                return false;
            examine(orientations[size_t(s)], true);
        }
    }
    return bestScore > 55704;
}

} // namespace orvanta::vision::tracking
