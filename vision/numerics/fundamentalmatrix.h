#pragma once

#include "vision/numerics/matrix.h"

namespace orvanta::vision::tracking {

// The epipolar geometry between model and image. It maps no points, so it has
// no world-point projector.
template <typename T> struct FundamentalMatrix {
    numerics::Matrix<3, 3, T> m_matrix; // all zero by default

    FundamentalMatrix() = default;
    explicit FundamentalMatrix(const numerics::Matrix<3, 3, T>& matrix) : m_matrix(matrix) {}

    friend bool operator==(const FundamentalMatrix& a, const FundamentalMatrix& b) { return a.m_matrix == b.m_matrix; }
};

} // namespace orvanta::vision::tracking
