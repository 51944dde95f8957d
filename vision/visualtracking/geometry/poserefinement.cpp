#include "vision/visualtracking/geometry/poserefinement.h"

#include <cmath>

#include "vision/numerics/cholesky.h"
#include "vision/numerics/projectionjacobian.h"

namespace orvanta::vision::tracking {

using numerics::Dynamic;
using numerics::Matrix;
using numerics::SE3;
using numerics::Vector;

void refinePoseFromCorrespondences(const SE3<float>& initial,
                                   const std::vector<WorldImageCorrespondence>& correspondences, SE3<float>& pose,
                                   Matrix<6, 6>& covariance, int maxIterations, bool robust) {
    const int n = int(correspondences.size());
    pose = initial;
    Matrix<Dynamic, 6> J(2 * n, 6);
    Matrix<Dynamic, 6> weightedJ(2 * n, 6);
    Vector<Dynamic> r(2 * n);
    Vector<Dynamic> weightedR(2 * n);
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        for (int i = 0; i < n; ++i) {
            const Vector<3> q = pose.transform(correspondences[size_t(i)].worldPoint);
            const float inverseZ = 1.0f / q[2];
            r[2 * i] = correspondences[size_t(i)].imagePoint[0] - q[0] * inverseZ;
            r[2 * i + 1] = correspondences[size_t(i)].imagePoint[1] - q[1] * inverseZ;
            numerics::ProjectionJacobian jacobian(J, i, q[0], q[1], q[2], 1.0f, inverseZ * inverseZ);
            jacobian.computeColumns();
            jacobian.computeLastColumn();
        }

        Matrix<6, 6> A;
        Vector<6> g;
        if (robust && n > 0) {
            float mean = 0;
            for (int i = 0; i < 2 * n; ++i)
                mean += std::fabs(r[i]);
            mean /= float(2 * n);
            float spread = 0;
            for (int i = 0; i < 2 * n; ++i)
                spread += (std::fabs(r[i]) - mean) * (std::fabs(r[i]) - mean);
            const float cut = 2 * std::sqrt(spread / float(2 * n));
            for (int i = 0; i < 2 * n; ++i) {
                float w = 1e-12f;
                if (std::fabs(r[i]) <= cut) {
                    const float u = r[i] / cut;
                    w = (1 - u * u) * (1 - u * u);
                }
                weightedR[i] = w * r[i];
                for (int c = 0; c < 6; ++c)
                    weightedJ[i][c] = w * J[i][c];
            }
            A = numerics::multiplyTransposed(weightedJ, J);
            g = numerics::multiplyTransposed(J, weightedR);
        } else {
            A = numerics::multiplyTransposed(J, J);
            g = numerics::multiplyTransposed(J, r);
        }

        const numerics::Cholesky<6> factors(A);
        if (!factors.isValid())
            break; // singular: keep the last pose
        covariance = factors.inverse();
        const Vector<6> delta = factors.solve(g);
        bool finite = true, converged = true;
        for (int k = 0; k < 6; ++k) {
            finite = finite && std::isfinite(delta[k]);
            converged = converged && std::fabs(delta[k]) < 1e-8f;
        }
        if (!finite)
            break;
        pose = SE3<float>::exp(delta) * pose;
        if (converged)
            break;
    }
}

SE3<float> mirroredPlanarPose(const SE3<float>& pose, const Vector<3, float>& centre) {
    const Vector<3, float> c = pose.transform(centre);
    const float distance = std::sqrt(c * c);
    if (!(distance > 0.0f) || !std::isfinite(distance))
        return pose;
    const Vector<3, float> v = (1.0f / distance) * c;
    const Matrix<3, 3, float>& R = pose.m_rotation.m_matrix;
    const Vector<3, float> n(R[0][2], R[1][2], R[2][2]);
    const Vector<3, float> mirrored = (2.0f * (n * v)) * v - n;
    // The turn that takes the normal to its mirror image, about their common
    // perpendicular.
    const Vector<3, float> axis(n[1] * mirrored[2] - n[2] * mirrored[1], n[2] * mirrored[0] - n[0] * mirrored[2],
                                n[0] * mirrored[1] - n[1] * mirrored[0]);
    const float sine = std::sqrt(axis * axis);
    if (!(sine > 1e-6f))
        return pose;
    const float angle = std::atan2(sine, n * mirrored);
    const numerics::SO3<float> turn = numerics::SO3<float>::exp((angle / sine) * axis);
    // Turned about the centre, which stays where it was seen.
    return SE3<float>(turn * pose.m_rotation, turn.m_matrix * pose.m_translation + c - turn.m_matrix * c);
}

} // namespace orvanta::vision::tracking
