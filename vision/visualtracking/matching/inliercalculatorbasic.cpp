/*
 * Selects the matches that agree with a candidate pose. For most pose types an overload of predict
 * maps the model point into the image, and the squared distance to the measured point is compared
 * with the bound. A fundamental matrix yields lines instead of points and has its own branch in
 * findInliers. The matches must be set before findInliers is called; the bound is passed in,
 * usually from threshold.
 */
#include "vision/visualtracking/matching/inliercalculatorbasic.h"

#include <type_traits>

namespace orvanta::vision::tracking {

namespace {

struct Prediction {
    float x;
    float y;
};

Prediction predict(const numerics::AffineHomography<float>& pose, const PointFeatureMatch& m) {
    const auto& a = pose.m_matrix;
    const float X = m.modelPoint[0], Y = m.modelPoint[1];
    const float u = a[0][0] * X + a[0][1] * Y + a[0][2];
    const float v = a[1][0] * X + a[1][1] * Y + a[1][2];
    const float w = 1.0f;
    return {u / w, v / w};
}

// The scale applies to the translation as well: s (R X + t), not s R X + t.
Prediction predict(const numerics::Sim2<float>& pose, const PointFeatureMatch& m) {
    const auto& r = pose.m_rotation;
    const float X = m.modelPoint[0], Y = m.modelPoint[1];
    const float x = r[0][0] * X + r[0][1] * Y + pose.m_translation[0];
    const float y = r[1][0] * X + r[1][1] * Y + pose.m_translation[1];
    return {pose.m_scale * x, pose.m_scale * y};
}

Prediction predict(const PoseAndFocalLength<float>& pose, const PointFeatureMatch& m) {
    const auto& r = pose.m_pose.m_rotation.m_matrix;
    const auto& t = pose.m_pose.m_translation;
    float c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = r[i][0] * m.modelPoint[0] + r[i][1] * m.modelPoint[1] + r[i][2] * m.modelPoint[2] + t[i];
    // The focal length multiplies after the division by depth, so the result is relative to the
    // principal point.
    return {pose.m_focalLength * (c[0] / c[2]), pose.m_focalLength * (c[1] / c[2])};
}

Prediction predict(const numerics::Homography<float>& pose, const PointFeatureMatch& m) {
    const auto& h = pose.m_matrix;
    float q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = h[i][0] * m.modelPoint[0] + h[i][1] * m.modelPoint[1] + h[i][2];
    // A zero third component gives infinity or NaN, and the strict comparison in findInliers then
    // rejects the match.
    return {q[0] / q[2], q[1] / q[2]};
}

// 4^level, so level 3 gives 64. From level 16 on the shift would reach the width of the type,
// which is undefined, so the factor stays at 4^16.
float levelFactor(uint32_t level) {
    return level < 16 ? static_cast<float>(uint32_t(1) << (2 * level)) : 4294967296.0f;
}

} // namespace

template <typename P> float InlierCalculatorBasic<P>::threshold(const Camera& camera) const {
    // A squared error in focal-length units. With fx = fy = 600, 90 / 360000 corresponds to about
    // 9.5 pixels, and 9 / 360000 to 3 pixels.
    const double k = std::is_same_v<P, FundamentalMatrix<float>> ? 9.0 : 90.0;
    return static_cast<float>(k / (camera.fx * camera.fy));
}

template <typename P>
void InlierCalculatorBasic<P>::findInliers(const P& pose, float threshold, std::vector<unsigned long>& inliers) {
    // Indices from an earlier call must not survive. The new ones are added in rising order.
    inliers.clear();
    const size_t n = m_matches.size();
    for (size_t i = 0; i < n; ++i) {
        const PointFeatureMatch& m = m_matches[i];
        if constexpr (std::is_same_v<P, FundamentalMatrix<float>>) {
            const auto& f = pose.m_matrix;
            const float mp[3] = {m.modelPoint[0], m.modelPoint[1], 1.0f};
            const float q[3] = {m.imagePoint[0], m.imagePoint[1], 1.0f};
            float a[3], b[3];
            // a is the epipolar line of the model point in the image, b the line of the image
            // point on the model side.
            for (int r = 0; r < 3; ++r) {
                a[r] = f[r][0] * mp[0] + f[r][1] * mp[1] + f[r][2] * mp[2];
                b[r] = f[0][r] * q[0] + f[1][r] * q[1] + f[2][r] * q[2];
            }
            const float residual = q[0] * a[0] + q[1] * a[1] + q[2] * a[2];
            // The sum of the squared distances to both lines. The pyramid level plays no part
            // here.
            const float d =
                residual * residual * (1.0f / (b[0] * b[0] + b[1] * b[1]) + 1.0f / (a[0] * a[0] + a[1] * a[1]));
            // Two zero lines give 0 x infinity = NaN, which compares false, so the match is left
            // out.
            if (d < threshold)
                inliers.push_back(i);
        } else {
            const Prediction p = predict(pose, m);
            const float du = m.imagePoint[0] - p.x;
            const float dv = m.imagePoint[1] - p.y;
            if (du * du + dv * dv < threshold * levelFactor(m.pyramidLevel))
                inliers.push_back(i);
        }
    }
}

// The header declares these instances extern, so another pose type needs a line in both places.
template class InlierCalculatorBasic<numerics::Homography<float>>;
template class InlierCalculatorBasic<FundamentalMatrix<float>>;
template class InlierCalculatorBasic<PoseAndFocalLength<float>>;
template class InlierCalculatorBasic<numerics::Sim2<float>>;
template class InlierCalculatorBasic<numerics::AffineHomography<float>>;

} // namespace orvanta::vision::tracking
