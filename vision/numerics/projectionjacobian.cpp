/*
 * Fills a point's two Jacobian rows from its camera-frame coordinates, one column per motion
 * component; without computeLastColumn, column 5 keeps what the caller's matrix held.
 */
#include "vision/numerics/projectionjacobian.h"

namespace orvanta::numerics {

template <> void ProjectionJacobian::computeColumn<0>() { set(0, z * w, 0.0f); }

template <> void ProjectionJacobian::computeColumn<1>() { set(1, 0.0f, z * w); }

template <> void ProjectionJacobian::computeColumn<2>() { set(2, -x * w, -y * w); }

// Rotation about x moves the point by (0, -z, y), so u = z * 0 - x * y and v = z * -z - y * y.
template <> void ProjectionJacobian::computeColumn<3>() { set(3, -x * y, -(z * z + y * y)); }

template <> void ProjectionJacobian::computeColumn<4>() { set(4, z * z + x * x, x * y); }

template <> void ProjectionJacobian::computeColumn<5>() { set(5, -y * z, x * z); }

void ProjectionJacobian::computeColumns() {
    computeColumn<0>();
    computeColumn<1>();
    computeColumn<2>();
    computeColumn<3>();
    computeColumn<4>();
}

void ProjectionJacobian::computeLastColumn() { computeColumn<5>(); }

} // namespace orvanta::numerics
