/*
 * Refines a camera pose by Gauss-Newton steps on the reprojection error. Each pass projects all
 * points with the current pose, fills the residuals and the Jacobian, forms the 6 by 6 normal
 * equations, with or without robust weights, and applies the solved increment. The buffers are
 * allocated once and overwritten in every pass.
 */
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
    // With maxIterations at 0 or less the result is the initial pose, and covariance keeps its old
    // value.
    pose = initial;
    Matrix<Dynamic, 6> J(2 * n, 6);
    Matrix<Dynamic, 6> weightedJ(2 * n, 6);
    Vector<Dynamic> r(2 * n);
    Vector<Dynamic> weightedR(2 * n);
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        for (int i = 0; i < n; ++i) {
            const Vector<3> q = pose.transform(correspondences[size_t(i)].worldPoint);
            const float inverseZ = 1.0f / q[2];
            // Observed minus projected, so the solved step is added to the pose without a change
            // of sign.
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
            // The cut is twice the standard deviation of the absolute residuals. For 0.01, 0.01,
            // 0.01 and 0.05 the mean is 0.02 and the cut about 0.035, so 0.05 counts as an outlier
            // and the others get a weight of about 0.84.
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
            // The weight enters each product once, giving J^T W J and J^T W r; weighting both
            // factors would square it.
            A = numerics::multiplyTransposed(weightedJ, J);
            g = numerics::multiplyTransposed(J, weightedR);
        } else {
            A = numerics::multiplyTransposed(J, J);
            g = numerics::multiplyTransposed(J, r);
        }

        const numerics::Cholesky<6> factors(A);
        if (!factors.isValid())
            break; // singular: keep the last pose
        // Written before the step is applied, so it describes the pose that this pass started
        // from.
        covariance = factors.inverse();
        const Vector<6> delta = factors.solve(g);
        bool finite = true, converged = true;
        for (int k = 0; k < 6; ++k) {
            finite = finite && std::isfinite(delta[k]);
            converged = converged && std::fabs(delta[k]) < 1e-8f;
        }
        // Tested before the update, so a NaN or infinite step cannot damage the pose.
        if (!finite)
            break;
        // The increment multiplies from the left, so it acts in camera coordinates. A converged
        // step is still applied before the loop ends.
        pose = SE3<float>::exp(delta) * pose;
        if (converged)
            break;
    }
}

} // namespace orvanta::vision::tracking
