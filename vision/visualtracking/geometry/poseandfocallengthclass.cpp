/*
 * Fits a rotation, a translation and a focal length to 3-D to 2-D correspondences by searching
 * only four parameters. For each trial rotation and depth, poseFromParameters solves the remaining
 * three unknowns by linear least squares, and operator() turns the result into residuals for the
 * minimiser. The two share the residual buffer and the inverse depths, so the pose has to be
 * computed before the residuals. The two public fits differ in their storage and both go through
 * runFit, which converts the pose to parameters, minimises and converts back.
 */
#include "vision/visualtracking/geometry/poseandfocallengthclass.h"

#include "vision/numerics/so3.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

using numerics::Dynamic;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

namespace {

// Both public fits clamp the focal factor to this range.
constexpr float kMinFocalLength = 0.5f;
constexpr float kMaxFocalLength = 2.0f;
constexpr float kInitialTrustRadius = 0.5f;

} // namespace

// With f, f tx and f ty as unknowns the residuals are linear. Eliminating the two translations
// leaves one quotient for f. For example, two points with c.x = 0 and 2, depth 1, u = 1 and 5 and
// zero y terms give Smm = 2, Smu = 6, Smp = 2, Sup = 10 and Spp = 4, so f = (10 - 6) / (4 - 2) = 2
// and tx = 0.5 (6 / 2 - 2) = 0.5.
PoseAndFocalLength<float> PoseAndFocalLengthObjective::poseFromParameters(const Vector<4>& x, float* r) {
    const SO3<float> R = SO3<float>::exp(Vector<3>(x[0], x[1], x[2]));
    const float tz = x[3];
    float Smm = 0, Smu = 0, Smv = 0, Smp = 0, Smq = 0, Sup = 0, Spp = 0, Svq = 0, Sqq = 0;
    for (int i = 0; i < m_numPoints; ++i) {
        const Vector<3> c = R * m_modelPoints[i];
        // The rotated x and y are parked in r, where operator() picks them up again; they are not
        // residuals yet.
        r[2 * i] = c[0];
        r[2 * i + 1] = c[1];
        // The depth c.z + tz must not be 0, or the infinite inverse spreads through all the sums.
        const float m = 1.0f / (c[2] + tz);
        m_inverseDepths[i] = m;
        const float p = m * c[0];
        const float q = m * c[1];
        const float u = m_observations[2 * i];
        const float v = m_observations[2 * i + 1];
        Smm += m * m;
        Smu += m * u;
        Smv += m * v;
        Smp += m * p;
        Smq += m * q;
        Sup += u * p;
        Spp += p * p;
        Svq += v * q;
        Sqq += q * q;
    }
    const float h = 1.0f / Smm;
    const float estimate =
        (Svq + (Sup - Smu * (Smp * h)) - Smv * (Smq * h)) / (Sqq + (Spp - Smp * (Smp * h)) - Smq * (Smq * h));
    // Clamp by sign; a NaN estimate becomes -minFocalLength.
    float f;
    // The magnitude ends between the two limits whatever the sign: 3 becomes 2 and -0.3 becomes
    // -0.5 with limits 0.5 and 2. This also keeps 1 / f below finite.
    if (estimate >= 0) {
        f = estimate < m_maxFocalLength ? estimate : m_maxFocalLength;
        f = f > m_minFocalLength ? f : m_minFocalLength;
    } else {
        f = estimate < -m_minFocalLength ? estimate : -m_minFocalLength;
        f = f > -m_maxFocalLength ? f : -m_maxFocalLength;
    }
    // Uses the clamped f, so the lateral translation is the best one for the focal length actually
    // returned.
    const float tx = h * (Smu * (1.0f / f) - Smp);
    const float ty = h * (Smv * (1.0f / f) - Smq);
    return PoseAndFocalLength<float>(SE3<float>(R, Vector<3>(tx, ty, tz)), f);
}

template <typename Residuals>
PoseAndFocalLength<float> PoseAndFocalLengthObjective::poseFromParameters(const Vector<4>& x, Residuals& r) {
    return poseFromParameters(x, r.data());
}

// The call to poseFromParameters must come first, because the loop below reads the rotated
// coordinates and inverse depths it leaves behind.
template <typename Residuals> void PoseAndFocalLengthObjective::operator()(const Vector<4>& x, Residuals& r) {
    const PoseAndFocalLength<float> pose = poseFromParameters(x, r.data());
    const float tx = pose.m_pose.m_translation[0];
    const float ty = pose.m_pose.m_translation[1];
    for (int i = 0; i < m_numPoints; ++i) {
        r[2 * i] = (r[2 * i] + tx) * m_inverseDepths[i];
        r[2 * i + 1] = (r[2 * i + 1] + ty) * m_inverseDepths[i];
    }
    const float f = pose.m_focalLength;
    for (int i = 0; i < 2 * m_numPoints; ++i)
        r[i] = f * r[i] - m_observations[i];
}

// The template bodies live in this source file, so other sources can link only against the
// residual types instantiated here. A new residual type needs its own pair of lines.
template void PoseAndFocalLengthObjective::operator()(const Vector<4>&, Vector<8>&);
template void PoseAndFocalLengthObjective::operator()(const Vector<4>&, Vector<Dynamic>&);
template PoseAndFocalLength<float> PoseAndFocalLengthObjective::poseFromParameters(const Vector<4>&, Vector<8>&);
template PoseAndFocalLength<float> PoseAndFocalLengthObjective::poseFromParameters(const Vector<4>&, Vector<Dynamic>&);

// Focal length and lateral translation are dropped because every evaluation solves them anew, so
// their starting values do not affect a fit.
Vector<4> PoseAndFocalLengthObjective::parametersFromPose(const PoseAndFocalLength<float>& pose) {
    const Vector<3> w = SO3<float>::ln(pose.m_pose.m_rotation);
    return Vector<4>(w[0], w[1], w[2], pose.m_pose.m_translation[2]);
}

bool normaliseFocalLengthSign(PoseAndFocalLength<float>& pose) {
    if (pose.m_focalLength >= 0)
        return false;
    // A rotation by 180 degrees about the optical axis gives the same projections.
    numerics::Matrix<3, 3> R = pose.m_pose.m_rotation.m_matrix;
    // Negating two rows keeps the determinant at +1, so the matrix stays a rotation. For f = -1, a
    // camera point (1, 2, 4) projects to (-0.25, -0.5), as does (-1, -2, 4) with f = 1.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            R[r][c] = -R[r][c];
    Vector<3> t = pose.m_pose.m_translation;
    t[0] = -t[0];
    t[1] = -t[1];
    pose = PoseAndFocalLength<float>(SE3<float>(SO3<float>(R), t), -pose.m_focalLength);
    return true;
}

namespace {

template <typename Residuals>
bool runFit(PoseAndFocalLength<float>& pose, PoseAndFocalLengthObjective& objective, Residuals& residuals) {
    Vector<4> x = PoseAndFocalLengthObjective::parametersFromPose(pose);
    float cost = 0;
    numerics::LeastSquaresOptions options;
    numerics::LeastSquaresStatistics statistics;
    const bool result =
        numerics::getLeastSquaresMinimum(x, residuals, cost, objective, kInitialTrustRadius, options, statistics);
    // The minimiser returns only the parameters, so the full pose is rebuilt from them. This
    // happens even when the fit reports failure, and it leaves rotated coordinates in residuals.
    pose = objective.poseFromParameters(x, residuals);
    normaliseFocalLengthSign(pose);
    return result;
}

} // namespace

bool refinePoseAndFocalLength(PoseAndFocalLength<float>& pose, const Vector<3> modelPoints[4],
                              const float observations[8], float scratch[4]) {
    PoseAndFocalLengthObjective objective(modelPoints, observations, scratch, 4, kMinFocalLength, kMaxFocalLength);
    Vector<8> residuals;
    return runFit(pose, objective, residuals);
}

bool fitPoseAndFocalLength(PoseAndFocalLength<float>& pose, const std::vector<Vector<3>>& modelPoints,
                           const Vector<Dynamic>& combined) {
    // The count comes from the image vector, so modelPoints must hold at least that many entries.
    const int n = combined.size() / 2;
    Vector<Dynamic> inverseDepths(n);
    PoseAndFocalLengthObjective objective(modelPoints.data(), combined.data(), inverseDepths.data(), n, kMinFocalLength,
                                          kMaxFocalLength);
    Vector<Dynamic> residuals(combined.size());
    return runFit(pose, objective, residuals);
}

void copyListOf2DVectorsIntoSingleCombinedVector(const std::vector<Vector<2>>& points,
                                                 Vector<Dynamic>& combinedRaysVector) {
    // The destination's size sets the count, and points must hold at least that many. An odd size
    // such as 3 gives 1 point, and 2 * 1 differs from 3, so the assertion fails.
    const int numberOfPoints = combinedRaysVector.size() / 2;
    // The assertion text is part of its failure message.
    // clang-format off
    VISION_ASSERT(2*numberOfPoints == combinedRaysVector.size());
    // clang-format on
    for (int i = 0; i < numberOfPoints; ++i) {
        combinedRaysVector[2 * i] = points[size_t(i)][0];
        combinedRaysVector[2 * i + 1] = points[size_t(i)][1];
    }
}

} // namespace orvanta::vision::tracking
