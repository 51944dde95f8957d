#pragma once

// Comparisons for tests of code that computes vectors, matrices and poses.

#include <algorithm>
#include <cmath>

#include "vision/numerics/matrix.h"
#include "vision/numerics/se3.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics::testsupport {

// The largest absolute difference between corresponding elements (NaNs are
// passed over).
template <int N, typename T> T maxAbsDifference(const Vector<N, T>& a, const Vector<N, T>& b) {
    T m = 0;
    for (int i = 0; i < N; ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

template <int R, int C, typename T> T maxAbsDifference(const Matrix<R, C, T>& a, const Matrix<R, C, T>& b) {
    T m = 0;
    for (int r = 0; r < R; ++r)
        m = std::max(m, maxAbsDifference(a[r], b[r]));
    return m;
}

// Over the rotation matrices and the translations.
template <typename T> T maxAbsDifference(const SE3<T>& a, const SE3<T>& b) {
    return std::max(maxAbsDifference(a.m_rotation.m_matrix, b.m_rotation.m_matrix),
                    maxAbsDifference(a.m_translation, b.m_translation));
}

} // namespace orvanta::numerics::testsupport
