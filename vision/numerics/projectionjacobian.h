#pragma once

// The 2x6 Jacobian of a projected point (x/z, y/z) with respect to a motion
// applied on the left of a pose, columns in the order of the motion 6-vector
// (translation x, y, z, rotation about x, y, z).

#include "vision/numerics/matrix.h"

namespace orvanta::numerics {

struct ProjectionJacobian {
    // The point's two rows inside the caller's Jacobian; only columns 0-5 are
    // written.
    float* rows;
    int rowStride;
    // The point in the camera frame, homogeneous (w is 1 for ordinary points).
    float x, y, z, w;
    // Applied to every column; 1/z^2 gives the derivatives of (x/z, y/z).
    float scale;

    // Rows 2 * point and 2 * point + 1 of `jacobian`.
    ProjectionJacobian(Matrix<Dynamic, 6>& jacobian, int point, float x, float y, float z, float w, float scale)
        : rows(jacobian[2 * point]), rowStride(jacobian.stride()), x(x), y(y), z(z), w(w), scale(scale) {}

    // Column k = scale * (z g0 - x g2, z g1 - y g2), g the action of generator k on the point.
    template <int K> void computeColumn();

    // Columns 0 to 4, in order.
    void computeColumns();
    // Column 5, after computeColumns.
    void computeLastColumn();

private:
    void set(int column, float u, float v) {
        rows[column] = scale * u;
        rows[rowStride + column] = scale * v;
    }
};

} // namespace orvanta::numerics

namespace orvanta::numerics {

template <> void ProjectionJacobian::computeColumn<0>();
template <> void ProjectionJacobian::computeColumn<1>();
template <> void ProjectionJacobian::computeColumn<2>();
template <> void ProjectionJacobian::computeColumn<3>();
template <> void ProjectionJacobian::computeColumn<4>();
template <> void ProjectionJacobian::computeColumn<5>();

} // namespace orvanta::numerics
