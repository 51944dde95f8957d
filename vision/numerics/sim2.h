#pragma once

// Similarities of the plane: p -> s (Q p + u), the scale applied after the
// translation.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

template <typename T> struct Sim2 {
    Matrix<2, 2, T> m_rotation = Matrix<2, 2, T>::identity();
    Vector<2, T> m_translation;
    T m_scale = T(1);

    Sim2() = default;
    Sim2(const Matrix<2, 2, T>& rotation, const Vector<2, T>& translation, T scale)
        : m_rotation(rotation), m_translation(translation), m_scale(scale) {}

    Vector<2, T> transformPoint(const Vector<2, T>& p) const { return m_scale * (m_rotation * p + m_translation); }

    // A homography equivalent to the similarity: rows (Q00, Q01, u0),
    // (Q10, Q11, u1), (0, 0, 1 / s). A scale of 0 gives an infinite element.
    Matrix<3, 3, T> toAffineAndInverseScale() const {
        Matrix<3, 3, T> h;
        for (int r = 0; r < 2; ++r) {
            h[r][0] = m_rotation[r][0];
            h[r][1] = m_rotation[r][1];
            h[r][2] = m_translation[r];
        }
        h[2][2] = T(1) / m_scale;
        return h;
    }

    friend bool operator==(const Sim2& a, const Sim2& b) {
        return a.m_rotation == b.m_rotation && a.m_translation == b.m_translation && a.m_scale == b.m_scale;
    }
};

} // namespace orvanta::numerics
