#include "vision/visualtracking/matching/geometrychecks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vision/numerics/angles.h"
#include "vision/numerics/svd.h"
#include "vision/visualtracking/geometry/ransac.h"

namespace orvanta::vision::tracking {

namespace {

using numerics::AffineHomography;
using numerics::Homography;
using numerics::SE3;
using numerics::Sim2;
using numerics::wrapAngle;

constexpr float kLn2 = 0.6931472f;
constexpr float kMaxTilt = 1.0471976f;

// The largest difference, in radians, between a match's image orientation
// carried into the model plane and the model feature's orientation.
constexpr float kMaxOrientationDifference = 0.8f;

// The largest squared Mahalanobis distance of a hypothesis from the tracker's
// pose estimate that still counts as consistent with it.
constexpr float kMaxConsistentPoseDistance2 = 150.0f;

// The bit of a model's geometry kind that marks it spherical; some families
// test this bit alone rather than the whole kind.
constexpr uint32_t kSphericalGeometryBit = 0x200;

float scaleRatio(const CommonModelData& model, const Camera& camera) {
    return static_cast<float>(model.modelScale / camera.fx);
}

// |(bin scale - level) - x| <= 0.5; NaN is inconsistent.
bool scaleConsistent(const CommonModelData& model, const PointFeatureMatch& m, float predicted) {
    if (m.viewpointBin < 0 || size_t(m.viewpointBin) >= model.viewpointBins.size())
        return false;
    const float difference =
        (model.viewpointBins[size_t(m.viewpointBin)].scale - static_cast<float>(m.pyramidLevel)) - predicted;
    return std::fabs(difference) <= 0.5f;
}

// atan2(y, x) for finite (x, y) other than (0, 0), within 2e-6 radians
// (a minimax polynomial of atan over [0, 1]).
float approximateAtan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float a = std::min(ax, ay) / std::max(ax, ay);
    const float s = a * a;
    float r = -0.01172120f;
    r = r * s + 0.05265332f;
    r = r * s - 0.11643287f;
    r = r * s + 0.19354346f;
    r = r * s - 0.33262347f;
    r = r * s + 0.99997726f;
    r = r * a;
    if (ay > ax)
        r = 1.5707964f - r;
    if (x < 0.0f)
        r = std::numbers::pi_v<float> - r;
    return y < 0.0f ? -r : r;
}

// The orientation test |wrap(atan2(dy, dx) - model)| < 0.8 without the exact
// atan2 where the approximate angle is clear of the limit by far more than the
// approximation's error, so the answer is the exact test's: 1 or 0, or -1
// when the exact test has to decide (near the limit, a zero or non-finite
// direction, a model orientation outside [-4, 4]).
int quickOrientationTest(float dx, float dy, float modelOrientation) {
    constexpr float kMargin = 2e-3f;
    if (!(std::fabs(dx) <= FLT_MAX && std::fabs(dy) <= FLT_MAX) || (dx == 0.0f && dy == 0.0f) ||
        !(std::fabs(modelOrientation) <= 4.0f))
        return -1;
    const float difference = std::fabs(wrapAngle(approximateAtan2(dy, dx) - modelOrientation));
    if (difference < kMaxOrientationDifference - kMargin)
        return 1;
    if (difference > kMaxOrientationDifference + kMargin)
        return 0;
    return -1;
}

// --- per pose type: predicted level and plane Jacobian ----------------------

float predictedLevel(const SE3<float>& pose, float r) { return std::log(pose.m_translation[2] * r) / kLn2; }
float predictedLevel(const PoseAndFocalLength<float>& pose, float r) {
    return std::log(pose.m_pose.m_translation[2] * r / pose.m_focalLength) / kLn2;
}
float planarLevel(double a00, double a01, double a10, double a11, float r) {
    const double det = a00 * a11 - a01 * a10;
    return static_cast<float>(std::log(r / std::sqrt(std::fabs(det))) / std::log(2.0));
}
float predictedLevel(const Homography<float>& pose, float r) {
    const auto a = numerics::getAffineApproximationAtOrigin(pose);
    return planarLevel(a[0][0], a[0][1], a[1][0], a[1][1], r);
}
float predictedLevel(const AffineHomography<float>& pose, float r) {
    const auto& a = pose.m_matrix;
    return planarLevel(a[0][0], a[0][1], a[1][0], a[1][1], r);
}
float predictedLevel(const Sim2<float>& pose, float r) { return std::log(r / pose.m_scale) / kLn2; }

// J at model point (x, y), scaled by a positive factor for rigid poses.
void planeJacobian(const SE3<float>& pose, float x, float y, float J[4]) {
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    J[0] = R[0][0] * (t[2] + R[2][1] * y) - R[2][0] * (R[0][1] * y + t[0]);
    J[1] = R[0][1] * (t[2] + R[2][0] * x) - R[2][1] * (R[0][0] * x + t[0]);
    J[2] = R[1][0] * (t[2] + R[2][1] * y) - R[2][0] * (t[1] + R[1][1] * y);
    J[3] = R[1][1] * (t[2] + R[2][0] * x) - R[2][1] * (t[1] + R[1][0] * x);
}
void planeJacobian(const PoseAndFocalLength<float>& pose, float x, float y, float J[4]) {
    planeJacobian(pose.m_pose, x, y, J);
}
void planeJacobian(const Homography<float>& pose, float x, float y, float J[4]) {
    const auto& H = pose.m_matrix;
    const float hx = H[0][0] * x + H[0][1] * y + H[0][2];
    const float hy = H[1][0] * x + H[1][1] * y + H[1][2];
    const float hz = H[2][0] * x + H[2][1] * y + H[2][2];
    const float hz2 = hz * hz;
    J[0] = (H[0][0] * hz - H[2][0] * hx) / hz2;
    J[1] = (H[0][1] * hz - H[2][1] * hx) / hz2;
    J[2] = (H[1][0] * hz - H[2][0] * hy) / hz2;
    J[3] = (H[1][1] * hz - H[2][1] * hy) / hz2;
}
void planeJacobian(const AffineHomography<float>& pose, float, float, float J[4]) {
    const auto& A = pose.m_matrix;
    J[0] = A[0][0];
    J[1] = A[0][1];
    J[2] = A[1][0];
    J[3] = A[1][1];
}

// The predicted level at model point (x, y) of the plane rather than at the
// origin: rigid poses from the depth of the point, homographies from their
// Jacobian there. Sim2 and affine maps scale the whole plane alike.
float pointLevel(const SE3<float>& pose, float r, float x, float y) {
    const auto& R = pose.m_rotation.m_matrix;
    return std::log((R[2][0] * x + R[2][1] * y + pose.m_translation[2]) * r) / kLn2;
}
float pointLevel(const PoseAndFocalLength<float>& pose, float r, float x, float y) {
    const auto& R = pose.m_pose.m_rotation.m_matrix;
    return std::log((R[2][0] * x + R[2][1] * y + pose.m_pose.m_translation[2]) * r / pose.m_focalLength) / kLn2;
}
float pointLevel(const Homography<float>& pose, float r, float x, float y) {
    float J[4];
    planeJacobian(pose, x, y, J);
    return planarLevel(J[0], J[1], J[2], J[3], r);
}
float pointLevel(const Sim2<float>& pose, float r, float, float) { return predictedLevel(pose, r); }
float pointLevel(const AffineHomography<float>& pose, float r, float, float) { return predictedLevel(pose, r); }

// The image orientation carried back into the model plane must agree with the
// model feature's orientation; c and s are the cosine and sine of the image
// orientation.
template <typename P>
bool flatOrientationConsistent(const P& pose, const PointFeatureMatch& m, float sim2Angle, float c, float s) {
    float alpha;
    if constexpr (std::is_same_v<P, Sim2<float>>) {
        (void)pose;
        (void)c;
        (void)s;
        alpha = m.imageOrientation - m.modelOrientation - sim2Angle;
    } else {
        (void)sim2Angle;
        float J[4];
        planeJacobian(pose, m.modelPoint[0], m.modelPoint[1], J);
        const float det = J[0] * J[3] - J[1] * J[2];
        if (!(det > 0.0f))
            return false;
        const float dx = J[3] * c - J[1] * s;
        const float dy = -J[2] * c + J[0] * s;
        const int decided = quickOrientationTest(dx, dy, m.modelOrientation);
        if (decided >= 0)
            return decided == 1;
        alpha = std::atan2(dy, dx) - m.modelOrientation;
    }
    return std::fabs(wrapAngle(alpha)) < kMaxOrientationDifference;
}

template <typename P> bool flatOrientationConsistent(const P& pose, const PointFeatureMatch& m, float sim2Angle) {
    if constexpr (std::is_same_v<P, Sim2<float>>)
        return flatOrientationConsistent(pose, m, sim2Angle, 0.0f, 0.0f);
    else
        return flatOrientationConsistent(pose, m, sim2Angle, std::cos(m.imageOrientation),
                                         std::sin(m.imageOrientation));
}

// A rigid pose's level, log2(r z) at the model origin's depth z, holds for a
// picture seen face-on. Across a large picture seen steeply the level varies:
// the near part is seen larger and all of it foreshortened. At model point
// (x, y) the plane's local map is planeJacobian's J / z^2 for the point's
// depth z; face-on it magnifies every direction by sqrt(det) / z^2, and the
// level predicted there is log2(r z^2 / sqrt(det)), which is log2(r z)
// face-on. Foreshortened, J / z^2 stretches by its larger singular value
// s1 / z^2 along one direction and by the smaller s2 / z^2 across it, and a
// feature's detected size lies anywhere between the sizes along the two: its
// scale term s may lie from half a level below log2(r z^2 / s1) to half a
// level above log2(r z^2 / s2). With e = 2^(2 s) that is
// e s2^2 / 2 <= r^2 z^4 <= 2 e s1^2: tested so, without logarithms; face-on
// s1^2 = s2^2 = det. NaN fails.
inline bool rigidScaleConsistent(float e, float r2, float z, float small2, float large2) {
    const float z2 = z * z;
    const float v = r2 * (z2 * z2);
    return 0.5f * (e * small2) <= v && v <= 2.0f * (e * large2);
}

// The squared singular values of a 2x2 map with determinant det > 0 and
// squared Frobenius norm f: s1 +- s2 = sqrt(f +- 2 det).
inline void squaredSingularValues(float f, float det, float& small2, float& large2) {
    const float sum = std::sqrt(f + 2.0f * det);
    const float difference = std::sqrt(std::max(f - 2.0f * det, 0.0f));
    const float large = 0.5f * (sum + difference), small = 0.5f * (sum - difference);
    small2 = small * small;
    large2 = large * large;
}

// e of rigidScaleConsistent for a scale term.
float scaleFactor(float scaleTerm) { return std::exp2(2.0f * scaleTerm); }

// The scale term of scaleConsistent: the bin's scale less the level; NaN for
// a bin outside the model.
float scaleTermOf(const CommonModelData& model, const PointFeatureMatch& m) {
    return m.viewpointBin < 0 || size_t(m.viewpointBin) >= model.viewpointBins.size()
               ? std::numeric_limits<float>::quiet_NaN()
               : model.viewpointBins[size_t(m.viewpointBin)].scale - static_cast<float>(m.pyramidLevel);
}

// rigidScaleConsistent of a match under a rigid pose.
bool scaleConsistentAtPoint(const SE3<float>& pose, float r, const PointFeatureMatch& m, float e) {
    float J[4];
    const float x = m.modelPoint[0], y = m.modelPoint[1];
    planeJacobian(pose, x, y, J);
    const float det = J[0] * J[3] - J[1] * J[2];
    const auto& R = pose.m_rotation.m_matrix;
    const float z = R[2][0] * x + R[2][1] * y + pose.m_translation[2];
    if (!(det > 0.0f))
        return false;
    float small2, large2;
    squaredSingularValues(J[0] * J[0] + J[1] * J[1] + (J[2] * J[2] + J[3] * J[3]), det, small2, large2);
    return rigidScaleConsistent(e, r * r, z, small2, large2);
}

// scaleConsistentAtPoint for rigid poses; other poses give no depth to judge
// a point's level by, so nothing fits that way.
template <typename P> bool scaleFitsAtPoint(const P& pose, float r, const PointFeatureMatch& m, float e) {
    if constexpr (std::is_same_v<P, SE3<float>>)
        return scaleConsistentAtPoint(pose, r, m, e);
    (void)pose;
    (void)r;
    (void)m;
    (void)e;
    return false;
}

// The same with e taken from the match's scale term.
template <typename P>
bool scaleFitsAtPoint(const P& pose, float r, const CommonModelData& model, const PointFeatureMatch& m) {
    return scaleFitsAtPoint(pose, r, m, scaleFactor(scaleTermOf(model, m)));
}

// What the full inlier check of flat models needs of each observation of one
// set, kept for every hypothesis of the search: the cosine and sine of the
// image orientation (instead of computing them per hypothesis) and the
// observation's scale term, side by side for the vector unit.
struct FlatInlierColumns {
    const PointFeatureMatch* observations = nullptr;
    size_t count = 0;
    std::vector<float> modelX, modelY, modelOrientation, cosine, sine, scaleTerm;
    // scaleFactor of each scale term, kept only for the level at each point.
    std::vector<float> scaleFactors;

    void prepare(ContiguousRange<const PointFeatureMatch> set, const CommonModelData& model, bool levelAtEachPoint) {
        observations = set.begin();
        count = set.size();
        for (auto* column : {&modelX, &modelY, &modelOrientation, &cosine, &sine, &scaleTerm})
            column->resize(count);
        scaleFactors.resize(levelAtEachPoint ? count : 0);
        for (size_t i = 0; i < count; ++i) {
            const PointFeatureMatch& m = set[i];
            modelX[i] = m.modelPoint[0];
            modelY[i] = m.modelPoint[1];
            modelOrientation[i] = m.modelOrientation;
            cosine[i] = std::cos(m.imageOrientation);
            sine[i] = std::sin(m.imageOrientation);
            // scaleConsistent's difference before the prediction; NaN fails
            // its test as a bin outside the model does.
            scaleTerm[i] = scaleTermOf(model, m);
            if (levelAtEachPoint)
                scaleFactors[i] = scaleFactor(scaleTerm[i]);
        }
    }
    bool holds(ContiguousRange<const PointFeatureMatch> set) const {
        return set.begin() == observations && set.size() == count;
    }
};

#if defined(__SSE2__)
inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

inline __m128 gather(const float* column, const unsigned long* indices) {
    return _mm_setr_ps(column[indices[0]], column[indices[1]], column[indices[2]], column[indices[3]]);
}

// The full flat-model inlier check of rigid poses for four observations, the
// scalar check's operations in its order: bit k of the first result is set
// when lane k passes, of the second when the quick orientation test cannot
// decide lane k (its scale and determinant tests passed) and the exact test
// must. With levelAtEachPoint a lane's scale also passes at the level
// predicted at its own point (rigidScaleConsistent, ratio r).
inline void flatRigidInliers4(const SE3<float>& pose, float predicted, bool levelAtEachPoint, float ratio,
                              const FlatInlierColumns& c, const unsigned long* indices, int& pass, int& undecided) {
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    const __m128 x = gather(c.modelX.data(), indices), y = gather(c.modelY.data(), indices);
    const __m128 r00 = _mm_set1_ps(R[0][0]), r01 = _mm_set1_ps(R[0][1]), r10 = _mm_set1_ps(R[1][0]);
    const __m128 r11 = _mm_set1_ps(R[1][1]), r20 = _mm_set1_ps(R[2][0]), r21 = _mm_set1_ps(R[2][1]);
    const __m128 t0 = _mm_set1_ps(t[0]), t1 = _mm_set1_ps(t[1]), t2 = _mm_set1_ps(t[2]);
    // planeJacobian of SE3.
    const __m128 j0 = _mm_sub_ps(_mm_mul_ps(r00, _mm_add_ps(t2, _mm_mul_ps(r21, y))),
                                 _mm_mul_ps(r20, _mm_add_ps(_mm_mul_ps(r01, y), t0)));
    const __m128 j1 = _mm_sub_ps(_mm_mul_ps(r01, _mm_add_ps(t2, _mm_mul_ps(r20, x))),
                                 _mm_mul_ps(r21, _mm_add_ps(_mm_mul_ps(r00, x), t0)));
    const __m128 j2 = _mm_sub_ps(_mm_mul_ps(r10, _mm_add_ps(t2, _mm_mul_ps(r21, y))),
                                 _mm_mul_ps(r20, _mm_add_ps(t1, _mm_mul_ps(r11, y))));
    const __m128 j3 = _mm_sub_ps(_mm_mul_ps(r11, _mm_add_ps(t2, _mm_mul_ps(r20, x))),
                                 _mm_mul_ps(r21, _mm_add_ps(t1, _mm_mul_ps(r10, x))));
    const __m128 det = _mm_sub_ps(_mm_mul_ps(j0, j3), _mm_mul_ps(j1, j2));
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 scaleOk =
        _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(gather(c.scaleTerm.data(), indices), _mm_set1_ps(predicted)), signMask),
                     _mm_set1_ps(0.5f));
    if (levelAtEachPoint) {
        const __m128 z = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r20, x), _mm_mul_ps(r21, y)), t2);
        const __m128 z2 = _mm_mul_ps(z, z);
        const __m128 v = _mm_mul_ps(_mm_set1_ps(ratio * ratio), _mm_mul_ps(z2, z2));
        // squaredSingularValues, lane by lane.
        const __m128 f = _mm_add_ps(_mm_add_ps(_mm_mul_ps(j0, j0), _mm_mul_ps(j1, j1)),
                                    _mm_add_ps(_mm_mul_ps(j2, j2), _mm_mul_ps(j3, j3)));
        const __m128 twoDet = _mm_mul_ps(_mm_set1_ps(2.0f), det);
        const __m128 sum = _mm_sqrt_ps(_mm_add_ps(f, twoDet));
        // max(x, 0) as std::max takes it: a NaN x stays NaN.
        const __m128 difference = _mm_sqrt_ps(_mm_max_ps(_mm_setzero_ps(), _mm_sub_ps(f, twoDet)));
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 large = _mm_mul_ps(half, _mm_add_ps(sum, difference));
        const __m128 small = _mm_mul_ps(half, _mm_sub_ps(sum, difference));
        const __m128 e = gather(c.scaleFactors.data(), indices);
        const __m128 low = _mm_mul_ps(half, _mm_mul_ps(e, _mm_mul_ps(small, small)));
        const __m128 high = _mm_mul_ps(_mm_set1_ps(2.0f), _mm_mul_ps(e, _mm_mul_ps(large, large)));
        scaleOk = _mm_or_ps(scaleOk, _mm_and_ps(_mm_cmple_ps(low, v), _mm_cmple_ps(v, high)));
    }
    const __m128 eligible = _mm_and_ps(scaleOk, _mm_cmpgt_ps(det, _mm_setzero_ps()));

    const __m128 cs = gather(c.cosine.data(), indices), sn = gather(c.sine.data(), indices);
    const __m128 dx = _mm_sub_ps(_mm_mul_ps(j3, cs), _mm_mul_ps(j1, sn));
    const __m128 negativeZero = _mm_set1_ps(-0.0f);
    const __m128 dy = _mm_add_ps(_mm_mul_ps(_mm_xor_ps(j2, negativeZero), cs), _mm_mul_ps(j0, sn));
    const __m128 model = gather(c.modelOrientation.data(), indices);

    // quickOrientationTest: lanes it hands to the exact test.
    const __m128 ax = _mm_and_ps(dx, signMask), ay = _mm_and_ps(dy, signMask);
    const __m128 largest = _mm_set1_ps(FLT_MAX);
    const __m128 zero = _mm_setzero_ps();
    const __m128 handled = _mm_and_ps(_mm_and_ps(_mm_and_ps(_mm_cmple_ps(ax, largest), _mm_cmple_ps(ay, largest)),
                                                 _mm_or_ps(_mm_cmpneq_ps(dx, zero), _mm_cmpneq_ps(dy, zero))),
                                      _mm_cmple_ps(_mm_and_ps(model, signMask), _mm_set1_ps(4.0f)));
    // approximateAtan2(dy, dx).
    const __m128 a = _mm_div_ps(_mm_min_ps(ay, ax), _mm_max_ps(ay, ax));
    const __m128 s = _mm_mul_ps(a, a);
    __m128 r = _mm_set1_ps(-0.01172120f);
    r = _mm_add_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.05265332f));
    r = _mm_sub_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.11643287f));
    r = _mm_add_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.19354346f));
    r = _mm_sub_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.33262347f));
    r = _mm_add_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.99997726f));
    r = _mm_mul_ps(r, a);
    r = select(_mm_cmpgt_ps(ay, ax), _mm_sub_ps(_mm_set1_ps(1.5707964f), r), r);
    r = select(_mm_cmplt_ps(dx, zero), _mm_sub_ps(_mm_set1_ps(std::numbers::pi_v<float>), r), r);
    r = select(_mm_cmplt_ps(dy, zero), _mm_xor_ps(r, negativeZero), r);
    // wrapAngle: within the handled range each of its loops turns once at most.
    const __m128 pi = _mm_set1_ps(float(3.14159265358979323846)), twoPi = _mm_set1_ps(float(6.28318530717958647692));
    __m128 difference = _mm_sub_ps(r, model);
    difference =
        select(_mm_cmplt_ps(difference, _mm_xor_ps(pi, negativeZero)), _mm_add_ps(difference, twoPi), difference);
    difference = select(_mm_cmpgt_ps(difference, pi), _mm_sub_ps(difference, twoPi), difference);
    difference = _mm_and_ps(difference, signMask);
    constexpr float kMargin = 2e-3f;
    const __m128 inside = _mm_cmplt_ps(difference, _mm_set1_ps(kMaxOrientationDifference - kMargin));
    const __m128 outside = _mm_cmpgt_ps(difference, _mm_set1_ps(kMaxOrientationDifference + kMargin));
    pass = _mm_movemask_ps(_mm_and_ps(eligible, _mm_and_ps(handled, inside)));
    undecided = _mm_movemask_ps(_mm_andnot_ps(_mm_and_ps(handled, _mm_or_ps(inside, outside)), eligible));
}
#endif

template <typename P> float sim2AngleOf(const P& pose) {
    if constexpr (std::is_same_v<P, Sim2<float>>)
        return std::atan2(pose.m_rotation[1][0], pose.m_rotation[0][0]);
    else {
        (void)pose;
        return 0.0f;
    }
}

template <typename P> class FlatModelInlierAngleCheck : public InlierGeometryCheck<P> {
public:
    void setPose(const P& pose) override { m_angle = sim2AngleOf(pose); }
    bool check(const P& pose, const PointFeatureMatch& m) override {
        return flatOrientationConsistent(pose, m, m_angle);
    }

private:
    float m_angle = 0.0f;
};

template <typename P> class FlatModelInlierFullCheck : public InlierGeometryCheck<P> {
public:
    // levelAtEachPoint counts for rigid poses only.
    FlatModelInlierFullCheck(const CommonModelData& model, const Camera& camera, bool levelAtEachPoint = false)
        : m_ratio(scaleRatio(model, camera)), m_model(model),
          m_levelAtEachPoint(std::is_same_v<P, SE3<float>> && levelAtEachPoint) {}
    void setPose(const P& pose) override {
        m_predicted = predictedLevel(pose, m_ratio);
        m_angle = sim2AngleOf(pose);
    }
    bool check(const P& pose, const PointFeatureMatch& m) override {
        return scaleFits(pose, m, m_levelAtEachPoint ? scaleFactor(scaleTermOf(m_model, m)) : 0.0f) &&
               flatOrientationConsistent(pose, m, m_angle);
    }
    void prepare(ContiguousRange<const PointFeatureMatch> observations) override {
        m_columns.prepare(observations, m_model, m_levelAtEachPoint);
    }
    void keepPassing(const P& pose, ContiguousRange<const PointFeatureMatch> observations,
                     const std::vector<unsigned long>& indices, std::vector<unsigned long>& kept) override {
        if (!m_columns.holds(observations)) {
            InlierGeometryCheck<P>::keepPassing(pose, observations, indices, kept);
            return;
        }
        size_t k = 0;
#if defined(__SSE2__)
        if constexpr (std::is_same_v<P, SE3<float>>) {
            for (; k + 4 <= indices.size(); k += 4) {
                int pass, undecided;
                flatRigidInliers4(pose, m_predicted, m_levelAtEachPoint, m_ratio, m_columns, &indices[k], pass,
                                  undecided);
                for (int lane = 0; lane < 4; ++lane) {
                    const unsigned long i = indices[k + lane];
                    if ((undecided >> lane) & 1 ? passesCached(pose, observations[i], i) : (pass >> lane) & 1)
                        kept.push_back(i);
                }
            }
        }
#endif
        for (; k < indices.size(); ++k)
            if (passesCached(pose, observations[indices[k]], indices[k]))
                kept.push_back(indices[k]);
    }

private:
    // check with the observation's cosine and sine taken from the columns.
    bool passesCached(const P& pose, const PointFeatureMatch& m, unsigned long i) const {
        return scaleFits(pose, m, m_levelAtEachPoint ? m_columns.scaleFactors[i] : 0.0f) &&
               flatOrientationConsistent(pose, m, m_angle, m_columns.cosine[i], m_columns.sine[i]);
    }
    // The scale test at the pose's level, or at the match's own point; e is
    // scaleFactor of its scale term.
    bool scaleFits(const P& pose, const PointFeatureMatch& m, float e) const {
        return scaleConsistent(m_model, m, m_predicted) ||
               (m_levelAtEachPoint && scaleFitsAtPoint(pose, m_ratio, m, e));
    }

    float m_ratio;
    const CommonModelData& m_model;
    bool m_levelAtEachPoint;
    float m_predicted = 0.0f;
    float m_angle = 0.0f;
    FlatInlierColumns m_columns;
};

// The full check for a pose already found, which judges each match's scale at
// its own point of the plane. A large picture seen steeply spans more than an
// octave from its near side to its far side: judged at the origin's level,
// correct matches of one side fail and a refit on the rest leans towards the
// other side.
template <typename P> class FlatModelInlierPointScaleCheck : public InlierGeometryCheck<P> {
public:
    // levelAtEachPoint counts for rigid poses only.
    FlatModelInlierPointScaleCheck(const CommonModelData& model, const Camera& camera, bool levelAtEachPoint = false)
        : m_ratio(scaleRatio(model, camera)), m_model(model),
          m_levelAtEachPoint(std::is_same_v<P, SE3<float>> && levelAtEachPoint) {}
    void setPose(const P& pose) override { m_angle = sim2AngleOf(pose); }
    bool check(const P& pose, const PointFeatureMatch& m) override {
        return (scaleConsistent(m_model, m, pointLevel(pose, m_ratio, m.modelPoint[0], m.modelPoint[1])) ||
                (m_levelAtEachPoint && scaleFitsAtPoint(pose, m_ratio, m_model, m))) &&
               flatOrientationConsistent(pose, m, m_angle);
    }

private:
    float m_ratio;
    const CommonModelData& m_model;
    bool m_levelAtEachPoint;
    float m_angle = 0.0f;
};

template <typename P> class FlatModelBaseScaleCheck : public BasePointGeometryCheck<P> {
public:
    // levelAtEachPoint counts for rigid poses only.
    FlatModelBaseScaleCheck(const CommonModelData& model, const Camera& camera, bool levelAtEachPoint = false)
        : m_ratio(scaleRatio(model, camera)), m_model(model),
          m_levelAtEachPoint(std::is_same_v<P, SE3<float>> && levelAtEachPoint) {}
    bool check(const P& pose, const PointFeatureMatch* sample) override {
        const float predicted = predictedLevel(pose, m_ratio);
        for (unsigned i = 0; i < kMinimalSampleSize<P>; ++i)
            if (!scaleConsistent(m_model, sample[i], predicted) &&
                !(m_levelAtEachPoint && scaleFitsAtPoint(pose, m_ratio, m_model, sample[i])))
                return false;
        return true;
    }

private:
    float m_ratio;
    const CommonModelData& m_model;
    bool m_levelAtEachPoint;
};

numerics::Vector<3, float> centreOfCamera(const SE3<float>& pose) {
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    numerics::Vector<3, float> c;
    for (int i = 0; i < 3; ++i)
        c[i] = -(R[0][i] * t[0] + R[1][i] * t[1] + R[2][i] * t[2]);
    return c;
}

class SphericalModelAngleInlierGeometryCheck : public InlierGeometryCheck<SE3<float>> {
public:
    explicit SphericalModelAngleInlierGeometryCheck(const CommonModelData& model) : m_model(model) {}
    void setPose(const SE3<float>&) override {}
    bool check(const SE3<float>& pose, const PointFeatureMatch& m) override {
        if (m.viewpointBin < 0 || size_t(m.viewpointBin) >= m_model.viewpointBins.size())
            return false;
        const auto& up = m_model.viewpointBins[size_t(m.viewpointBin)].upDirection;
        const auto& R = pose.m_rotation.m_matrix;
        const float ux = R[0][0] * up[0] + R[0][1] * up[1] + R[0][2] * up[2];
        const float uy = R[1][0] * up[0] + R[1][1] * up[1] + R[1][2] * up[2];
        const float phi = std::atan2(ux, -uy);
        return std::fabs(wrapAngle(m.imageOrientation - m.modelOrientation - phi)) < kMaxOrientationDifference;
    }

private:
    const CommonModelData& m_model;
};

class SphericalModelExpectedViewpointCheck : public BasePointGeometryCheck<SE3<float>> {
public:
    SphericalModelExpectedViewpointCheck(const CommonModelData& model, const Camera& camera)
        : m_ratio(scaleRatio(model, camera)), m_model(model) {}
    bool check(const SE3<float>& pose, const PointFeatureMatch* sample) override {
        const auto c = centreOfCamera(pose);
        const float norm2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
        const float predicted = std::log(std::sqrt(norm2) * m_ratio) * 1.442695f;
        constexpr unsigned kSample = kMinimalSampleSize<SE3<float>>;
        bool consistent = true;
        for (unsigned i = 0; i < kSample; ++i)
            consistent = consistent && scaleConsistent(m_model, sample[i], predicted);
        if (consistent)
            return true;
        for (unsigned i = 0; i < kSample; ++i) {
            if (sample[i].viewpointBin < 0 || size_t(sample[i].viewpointBin) >= m_model.viewpointBins.size())
                return false;
            const auto& v = m_model.viewpointBins[size_t(sample[i].viewpointBin)].viewDirection;
            const float dot = c[0] * v[0] + c[1] * v[1] + c[2] * v[2];
            if (!(dot * dot / norm2 >= 0.5f))
                return false;
        }
        return true;
    }

private:
    float m_ratio;
    const CommonModelData& m_model;
};

// --- pose checks --------------------------------------------------------------

bool straightOn(const SE3<float>& pose) {
    const auto& R = pose.m_rotation.m_matrix;
    const auto& t = pose.m_translation;
    const float n[3] = {R[0][2], R[1][2], R[2][2]};
    if (!(n[2] > 0.0f))
        return false;
    const float nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float tn = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    return (n[0] * t[0] + n[1] * t[1] + n[2] * t[2]) / (nn * tn) > 0.3f;
}

struct AreaLimits {
    bool enabled = false;
    float minArea = 0.0f;
    float maxArea = FLT_MAX;
};

AreaLimits areaLimits(const PoseCheckOptions& options, const Camera& camera, ImageSize size) {
    const double imageArea = double(size.width) * size.height / (camera.fx * camera.fy);
    AreaLimits limits;
    if (options.minAreaFraction && *options.minAreaFraction > 0) {
        limits.enabled = true;
        limits.minArea = static_cast<float>(*options.minAreaFraction * imageArea);
    }
    if (options.maxAreaFraction) {
        limits.enabled = true;
        limits.maxArea = static_cast<float>(*options.maxAreaFraction * imageArea);
    }
    return limits;
}

std::vector<Point3f> outlineOf(const CommonModelData& model) {
    if (model.extraPoints.size() == 4)
        return model.extraPoints;
    return {model.boundingBoxCorners[0], model.boundingBoxCorners[1], model.boundingBoxCorners[2],
            model.boundingBoxCorners[3]};
}

float polygonArea(const std::vector<std::array<float, 2>>& p) {
    return std::fabs(signedPolygonArea(p.size(), [&](size_t k) { return p[k]; }));
}

float modelArea(const CommonModelData& model) {
    std::vector<std::array<float, 2>> points;
    for (const Point3f& p : outlineOf(model))
        points.push_back({p[0], p[1]});
    return polygonArea(points);
}

// Projects the outline; false when it straddles the camera plane.
template <typename Project> bool projectedArea(const std::vector<Point3f>& outline, Project project, float& area) {
    std::vector<std::array<float, 2>> points;
    bool firstInFront = false;
    for (size_t i = 0; i < outline.size(); ++i) {
        float q[3];
        project(outline[i], q);
        const bool inFront = q[2] > 0.0f;
        if (i == 0)
            firstInFront = inFront;
        else if (inFront != firstInFront)
            return false;
        points.push_back({q[0] / q[2], q[1] / q[2]});
    }
    area = polygonArea(points);
    return true;
}

bool areaWithin(float area, const AreaLimits& limits) { return limits.minArea <= area && area <= limits.maxArea; }

// Tilt and in-plane rotation of a 2x2 map: SVD M = U diag(s1, s2) V^T.
bool decompose2x2(float m00, float m01, float m10, float m11, float& tilt, float& rotation) {
    try {
        const numerics::SVD<2, 2> svd(numerics::Matrix<2, 2>(m00, m01, m10, m11));
        const auto& s = svd.singularValues();
        tilt = std::acos(s[1] / s[0]);
        const auto& U = svd.U();
        const auto& Vt = svd.Vt();
        const float w00 = U[0][0] * Vt[0][0] + U[0][1] * Vt[1][0];
        const float w10 = U[1][0] * Vt[0][0] + U[1][1] * Vt[1][0];
        rotation = std::atan2(w10, w00);
        return true;
    } catch (const numerics::SvdConvergenceError&) {
        return false;
    }
}

template <typename P> class StraightOnReasonableDetectionPoseCheck : public PoseCheck<P> {
public:
    StraightOnReasonableDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                           const Camera& camera, ImageSize size)
        : m_angleLimited(double(options.maxRotationAngle) < M_PI || double(options.maxTiltAngle) < M_PI),
          m_maxRotation(options.maxRotationAngle), m_maxTilt(options.maxTiltAngle), m_outline(outlineOf(model)),
          m_limits(areaLimits(options, camera, size)) {}

    bool check(const P& pose) override {
        const SE3<float>* rigid;
        float focal = 1.0f;
        if constexpr (std::is_same_v<P, SE3<float>>) {
            rigid = &pose;
        } else {
            rigid = &pose.m_pose;
            focal = pose.m_focalLength;
        }
        if (!straightOn(*rigid))
            return false;
        if (m_limits.enabled && m_outline.size() >= 3) {
            const auto& R = rigid->m_rotation.m_matrix;
            const auto& t = rigid->m_translation;
            float area = 0.0f;
            const bool sameSide = projectedArea(
                m_outline,
                [&](const Point3f& p, float q[3]) {
                    for (int i = 0; i < 3; ++i)
                        q[i] = R[i][0] * p[0] + R[i][1] * p[1] + R[i][2] * p[2] + t[i];
                    q[0] *= focal;
                    q[1] *= focal;
                },
                area);
            if (!sameSide || !areaWithin(area, m_limits))
                return false;
        }
        if (m_angleLimited) {
            const auto& R = rigid->m_rotation.m_matrix;
            const float tilt = std::acos(R[2][2]);
            float rho;
            if (tilt < 1e-5f) {
                rho = std::atan2(R[1][0], R[0][0]);
            } else {
                float k[3] = {-R[1][2], R[0][2], 0.0f};
                const float len = std::sqrt(k[0] * k[0] + k[1] * k[1]);
                k[0] /= len;
                k[1] /= len;
                float v[3];
                for (int i = 0; i < 3; ++i)
                    v[i] = R[0][i] * k[0] + R[1][i] * k[1] + R[2][i] * k[2];
                rho = std::atan2(v[0] * k[1] - v[1] * k[0], v[0] * k[0] + v[1] * k[1] + v[2] * k[2]);
            }
            return std::fabs(rho) < m_maxRotation && tilt < m_maxTilt;
        }
        return true;
    }

private:
    bool m_angleLimited;
    float m_maxRotation;
    float m_maxTilt;
    std::vector<Point3f> m_outline;
    AreaLimits m_limits;
};

class StraightOnReasonableTrackingPoseCheck : public PoseCheck<SE3<float>> {
public:
    bool check(const SE3<float>& pose) override { return straightOn(pose); }
};

// Accepts a hypothesis whose Mahalanobis distance from the tracker's current
// estimate is small; rotation differences are taken the short way round.
class ConsistentPoseCheck : public PoseCheck<SE3<float>> {
public:
    explicit ConsistentPoseCheck(const PoseDistribution& distribution) : m_distribution(distribution) {}

    bool check(const SE3<float>& pose) override {
        const numerics::Vector<6, float> l = SE3<float>::ln(pose);
        float e[6];
        for (int i = 0; i < 6; ++i)
            e[i] = l[i] - m_distribution.mean[i];
        const float pi = float(M_PI);
        for (int i = 3; i < 6; ++i) {
            if (e[i] > pi)
                e[i] -= 2.0f * pi;
            else if (e[i] < -pi)
                e[i] += 2.0f * pi;
        }
        float d2 = 0.0f;
        for (int r = 0; r < 6; ++r) {
            float row = 0.0f;
            for (int c = 0; c < 6; ++c)
                row += m_distribution.information[r][c] * e[c];
            d2 += e[r] * row;
        }
        return d2 < kMaxConsistentPoseDistance2;
    }

private:
    const PoseDistribution& m_distribution;
};

bool finiteNonNegative(float det) { return det >= 0.0f && std::isfinite(det); }

class ReasonableDetectionHomographyCheck : public PoseCheck<Homography<float>> {
public:
    ReasonableDetectionHomographyCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                       const Camera& camera, ImageSize size)
        : m_maxRotation(options.maxRotationAngle), m_maxTilt(std::min(options.maxTiltAngle, kMaxTilt)),
          m_outline(outlineOf(model)), m_limits(areaLimits(options, camera, size)) {}

    bool check(const Homography<float>& pose) override {
        const auto a = numerics::getAffineApproximationAtOrigin(pose);
        if (!finiteNonNegative(a[0][0] * a[1][1] - a[0][1] * a[1][0]))
            return false;
        const auto& H = pose.m_matrix;
        float area = 0.0f;
        const bool sameSide = projectedArea(
            m_outline,
            [&](const Point3f& p, float q[3]) {
                for (int i = 0; i < 3; ++i)
                    q[i] = H[i][0] * p[0] + H[i][1] * p[1] + H[i][2];
            },
            area);
        if (!sameSide)
            return false;
        if (m_limits.enabled && m_outline.size() >= 3 && !areaWithin(area, m_limits))
            return false;
        float tilt, rotation;
        if (!decompose2x2(a[0][0], a[0][1], a[1][0], a[1][1], tilt, rotation))
            return false;
        return std::fabs(rotation) <= m_maxRotation && tilt <= m_maxTilt;
    }

private:
    float m_maxRotation;
    float m_maxTilt;
    std::vector<Point3f> m_outline;
    AreaLimits m_limits;
};

class ReasonableTrackingHomographyCheck : public PoseCheck<Homography<float>> {
public:
    bool check(const Homography<float>& pose) override {
        const auto a = numerics::getAffineApproximationAtOrigin(pose);
        return finiteNonNegative(a[0][0] * a[1][1] - a[0][1] * a[1][0]);
    }
};

class ReasonableSim2Check : public PoseCheck<Sim2<float>> {
public:
    ReasonableSim2Check(const CommonModelData& model, const PoseCheckOptions& options, const Camera& camera,
                        ImageSize size) {
        m_cosMaxRotation = double(options.maxRotationAngle) < M_PI ? std::cos(options.maxRotationAngle) : -1.0f;
        const float imageArea = static_cast<float>(double(size.width) * size.height / (camera.fx * camera.fy));
        const float area = modelArea(model);
        // A model without outline area cannot be compared with an area limit.
        m_degenerate = !(area > 0.0f) && (options.minAreaFraction || options.maxAreaFraction);
        const float w = imageArea / area;
        if (options.minAreaFraction && *options.minAreaFraction > 0)
            m_minScale = std::sqrt(w * *options.minAreaFraction);
        if (options.maxAreaFraction && *options.maxAreaFraction > 0)
            m_maxScale = std::sqrt(w * *options.maxAreaFraction);
    }
    bool check(const Sim2<float>& pose) override {
        if (m_degenerate)
            return false;
        return pose.m_rotation[0][0] >= m_cosMaxRotation && m_minScale <= pose.m_scale && pose.m_scale <= m_maxScale;
    }

private:
    float m_cosMaxRotation = -1.0f;
    float m_minScale = 0.0f;
    float m_maxScale = FLT_MAX;
    bool m_degenerate = false;
};

class ReasonableDetectionAffineTransformCheck : public PoseCheck<AffineHomography<float>> {
public:
    ReasonableDetectionAffineTransformCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                            const Camera& camera, ImageSize size)
        : m_maxRotation(options.maxRotationAngle), m_maxTilt(std::min(options.maxTiltAngle, kMaxTilt)) {
        const float imageArea = static_cast<float>(double(size.width) * size.height / (camera.fx * camera.fy));
        const float area = modelArea(model);
        m_degenerate = !(area > 0.0f) && (options.minAreaFraction || options.maxAreaFraction);
        const float w = imageArea / area;
        if (options.minAreaFraction && *options.minAreaFraction > 0)
            m_minDet = w * *options.minAreaFraction;
        if (options.maxAreaFraction)
            m_maxDet = w * *options.maxAreaFraction;
    }
    bool check(const AffineHomography<float>& pose) override {
        if (m_degenerate)
            return false;
        const auto& A = pose.m_matrix;
        const float d = A[0][0] * A[1][1] - A[0][1] * A[1][0];
        if (!(d >= m_minDet) || std::isnan(d) || std::isinf(d) || !(d <= m_maxDet))
            return false;
        float tilt, rotation;
        if (!decompose2x2(A[0][0], A[0][1], A[1][0], A[1][1], tilt, rotation))
            return false;
        return std::fabs(rotation) <= m_maxRotation && tilt <= m_maxTilt;
    }

private:
    float m_maxRotation;
    float m_maxTilt;
    float m_minDet = 0.0f;
    float m_maxDet = FLT_MAX;
    bool m_degenerate = false;
};

// The detection pose check of the families whose poses carry a rotation.
template <typename P>
PoseCheckPtr<P> straightOnDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                             const Camera& camera, ImageSize imageSize) {
    if (!(model.flags & kModelFlagDetectionPoseCheck))
        return nullptr;
    return std::make_unique<StraightOnReasonableDetectionPoseCheck<P>>(model, options, camera, imageSize);
}

// What sets the pose families apart. kFlatTest says how a family tells a flat
// model, the only kind its inlier and base-point checks serve (the SE3 family
// also serves spherical models); detectionPoseCheck builds its detection pose
// check.
enum class FlatModelTest {
    GeometryKind, // the model's geometry kind is not spherical
    SphericalBit, // the spherical bit of the geometry kind is clear
};

template <typename P> struct PoseFamily;

template <> struct PoseFamily<SE3<float>> {
    static constexpr FlatModelTest kFlatTest = FlatModelTest::GeometryKind;
    static constexpr bool kServesSphericalModels = true;
    static PoseCheckPtr<SE3<float>> detectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                                       const Camera& camera, ImageSize imageSize) {
        return straightOnDetectionPoseCheck<SE3<float>>(model, options, camera, imageSize);
    }
};

template <> struct PoseFamily<Homography<float>> {
    static constexpr FlatModelTest kFlatTest = FlatModelTest::GeometryKind;
    static constexpr bool kServesSphericalModels = false;
    static PoseCheckPtr<Homography<float>> detectionPoseCheck(const CommonModelData& model,
                                                              const PoseCheckOptions& options, const Camera& camera,
                                                              ImageSize imageSize) {
        return std::make_unique<ReasonableDetectionHomographyCheck>(model, options, camera, imageSize);
    }
};

template <> struct PoseFamily<PoseAndFocalLength<float>> {
    static constexpr FlatModelTest kFlatTest = FlatModelTest::SphericalBit;
    static constexpr bool kServesSphericalModels = false;
    static PoseCheckPtr<PoseAndFocalLength<float>> detectionPoseCheck(const CommonModelData& model,
                                                                      const PoseCheckOptions& options,
                                                                      const Camera& camera, ImageSize imageSize) {
        return straightOnDetectionPoseCheck<PoseAndFocalLength<float>>(model, options, camera, imageSize);
    }
};

template <> struct PoseFamily<Sim2<float>> {
    static constexpr FlatModelTest kFlatTest = FlatModelTest::SphericalBit;
    static constexpr bool kServesSphericalModels = false;
    static PoseCheckPtr<Sim2<float>> detectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                                        const Camera& camera, ImageSize imageSize) {
        if (!(double(options.maxRotationAngle) < M_PI || options.minAreaFraction || options.maxAreaFraction))
            return nullptr;
        return std::make_unique<ReasonableSim2Check>(model, options, camera, imageSize);
    }
};

template <> struct PoseFamily<AffineHomography<float>> {
    static constexpr FlatModelTest kFlatTest = FlatModelTest::SphericalBit;
    static constexpr bool kServesSphericalModels = false;
    static PoseCheckPtr<AffineHomography<float>> detectionPoseCheck(const CommonModelData& model,
                                                                    const PoseCheckOptions& options,
                                                                    const Camera& camera, ImageSize imageSize) {
        return std::make_unique<ReasonableDetectionAffineTransformCheck>(model, options, camera, imageSize);
    }
};

template <typename P> bool isFlatFor(const CommonModelData& model) {
    if constexpr (PoseFamily<P>::kFlatTest == FlatModelTest::GeometryKind)
        return !isSphericalModel(model);
    else
        return !(model.flags & kSphericalGeometryBit);
}

} // namespace

template <typename P>
InlierCheckPtr<P> GeometryChecks<P>::makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera) {
    if (!(model.flags & kModelFlagInlierGeometryCheck))
        return nullptr;
    if (!isFlatFor<P>(model)) {
        if constexpr (PoseFamily<P>::kServesSphericalModels)
            return std::make_unique<SphericalModelAngleInlierGeometryCheck>(model);
        else
            return nullptr;
    }
    if (camera)
        return std::make_unique<FlatModelInlierFullCheck<P>>(model, *camera);
    return std::make_unique<FlatModelInlierAngleCheck<P>>();
}

template <typename P>
InlierCheckPtr<P> GeometryChecks<P>::makeRefitInlierCheck(const CommonModelData& model, const Camera& camera,
                                                          bool levelAtEachPoint) {
    if (!(model.flags & kModelFlagInlierGeometryCheck) || !isFlatFor<P>(model))
        return makeInlierGeometryCheck(model, &camera);
    return std::make_unique<FlatModelInlierPointScaleCheck<P>>(model, camera, levelAtEachPoint);
}

template <typename P>
BasePointCheckPtr<P> GeometryChecks<P>::makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera) {
    if (!(model.flags & kModelFlagBasePointCheck))
        return nullptr;
    if (!isFlatFor<P>(model)) {
        if constexpr (PoseFamily<P>::kServesSphericalModels)
            return std::make_unique<SphericalModelExpectedViewpointCheck>(model, camera);
        else
            return nullptr;
    }
    return std::make_unique<FlatModelBaseScaleCheck<P>>(model, camera);
}

template <typename P>
InlierCheckPtr<P> GeometryChecks<P>::makeInlierGeometryCheck(const CommonModelData& model, const Camera* camera,
                                                             bool levelAtEachPoint) {
    if (levelAtEachPoint && camera && (model.flags & kModelFlagInlierGeometryCheck) && isFlatFor<P>(model))
        return std::make_unique<FlatModelInlierFullCheck<P>>(model, *camera, true);
    return makeInlierGeometryCheck(model, camera);
}

template <typename P>
BasePointCheckPtr<P> GeometryChecks<P>::makeBasePointGeometryCheck(const CommonModelData& model, const Camera& camera,
                                                                   bool levelAtEachPoint) {
    if (levelAtEachPoint && (model.flags & kModelFlagBasePointCheck) && isFlatFor<P>(model))
        return std::make_unique<FlatModelBaseScaleCheck<P>>(model, camera, true);
    return makeBasePointGeometryCheck(model, camera);
}

// The check for the pose type it is made for. The members that call this are
// constrained to that type, but clang 14 instantiates a constrained member for
// every type an explicitly instantiated class is made for; those never run.
template <typename P, typename Check, typename... Arguments> PoseCheckPtr<P> makeCheckFor(Arguments&&... arguments) {
    if constexpr (std::is_convertible_v<Check*, PoseCheck<P>*>)
        return std::make_unique<Check>(std::forward<Arguments>(arguments)...);
    else
        return nullptr;
}

template <typename P>
PoseCheckPtr<P> GeometryChecks<P>::makeDetectionPoseCheck(const CommonModelData& model, const PoseCheckOptions& options,
                                                          const Camera& camera, ImageSize imageSize) {
    return PoseFamily<P>::detectionPoseCheck(model, options, camera, imageSize);
}

template <typename P>
PoseCheckPtr<P>
GeometryChecks<P>::makeTrackingPoseCheck(const CommonModelData& model) requires std::same_as<P, numerics::SE3<float>> {
    if (!(model.flags & kModelFlagDetectionPoseCheck))
        return nullptr;
    return makeCheckFor<P, StraightOnReasonableTrackingPoseCheck>();
}

template <typename P>
PoseCheckPtr<P> GeometryChecks<P>::makeConsistentPoseCheck(
    const PoseDistribution* distribution) requires std::same_as<P, numerics::SE3<float>> {
    if (!distribution)
        return nullptr;
    return makeCheckFor<P, ConsistentPoseCheck>(*distribution);
}

template <typename P>
PoseCheckPtr<P> GeometryChecks<P>::makeTrackingPoseCheck() requires std::same_as<P, numerics::Homography<float>> {
    return makeCheckFor<P, ReasonableTrackingHomographyCheck>();
}

template struct GeometryChecks<SE3<float>>;
template struct GeometryChecks<Homography<float>>;
template struct GeometryChecks<PoseAndFocalLength<float>>;
template struct GeometryChecks<Sim2<float>>;
template struct GeometryChecks<AffineHomography<float>>;

} // namespace orvanta::vision::tracking
