#pragma once

// Plane-to-image mappings: the projective Homography and its affine special
// case. Float rows are stored in blocks of four floats.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

// Maps a model-plane point (x, y) to (q0 / q2, q1 / q2), q = H (x, y, 1).
template <typename T> struct Homography {
    Matrix<3, 3, T> m_matrix = Matrix<3, 3, T>::identity();

    Homography() = default;
    explicit Homography(const Matrix<3, 3, T>& matrix) : m_matrix(matrix) {}

    // (q0, q1) * (1 / q2); q2 = 0 gives non-finite values.
    Vector<2, T> transformPoint(const Vector<2, T>& point) const {
        const Vector<3, T> q = m_matrix * Vector<3, T>(point[0], point[1], T(1));
        const T inverseW = T(1) / q[2];
        return Vector<2, T>(q[0] * inverseW, q[1] * inverseW);
    }

    friend bool operator==(const Homography& a, const Homography& b) { return a.m_matrix == b.m_matrix; }
};

// Maps (x, y) to A (x, y, 1), A having the rows a0 and a1.
template <typename T> struct AffineHomography {
    Matrix<2, 3, T> m_matrix = Matrix<2, 3, T>(1, 0, 0, 0, 1, 0);

    AffineHomography() = default;
    explicit AffineHomography(const Matrix<2, 3, T>& matrix) : m_matrix(matrix) {}

    Vector<2, T> transformPoint(const Vector<2, T>& point) const {
        return m_matrix * Vector<3, T>(point[0], point[1], T(1));
    }

    // The same mapping as a homography: rows a0, a1 and (0, 0, 1).
    Matrix<3, 3, T> homographyEquivalent() const {
        Matrix<3, 3, T> h;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                h[r][c] = m_matrix[r][c];
        h[2][2] = T(1);
        return h;
    }

    friend bool operator==(const AffineHomography& a, const AffineHomography& b) { return a.m_matrix == b.m_matrix; }
};

// The derivative of the mapping at the model origin:
// J_ij = (H22 H_ij - H_i2 H_2j) / (H22 H22), i, j in {0, 1}.
Matrix<2, 2> getAffineApproximationAtOrigin(const Homography<float>& h);

} // namespace orvanta::numerics
