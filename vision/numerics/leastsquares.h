#pragma once

// Least-squares steps of the iterative minimisers: the least-norm solution of
// A x = b with four unknowns, and the point where a segment leaves a sphere
// (the trust-region boundary step).

#include <vector>

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

// The least-norm least-squares solution of A x = b (LAPACK sgelsy, rcond 1e-4).
// Returns false and writes nothing when A or b holds a NaN or an infinity.
// The four work buffers belong to the caller, who may keep them across calls:
// the column-major copy of A, the right-hand side, the LAPACK workspace and the
// column pivots. b must have A.rows() elements.
bool getLeastNormMinimiserForAxMinusB(const Matrix<Dynamic, 4>& a, const Vector<Dynamic>& b, Vector<4>& x,
                                      std::vector<float>& aBuffer, std::vector<float>& bBuffer,
                                      std::vector<float>& work, std::vector<int>& pivots);
bool getLeastNormMinimiserForAxMinusB(const Matrix<8, 4>& a, const Vector<8>& b, Vector<4>& x,
                                      std::vector<float>& aBuffer, std::vector<float>& bBuffer,
                                      std::vector<float>& work, std::vector<int>& pivots);

// Finds t with |(1 - t) p + t q| = r, taking the root in [0, 1] when the first
// one is outside it; writes that point to out and returns t. With no root
// (p = q, for one) t stays 0 and out is p.
float intersectSegmentWithSphere(Vector<4>& out, const Vector<4>& p, const Vector<4>& q, float r);

// Real roots of a t^2 + b t + c = 0, computed without cancellation. Returns
// false, leaving t1 and t2 alone, when there is none or a = b = 0.
bool solveQuadratic(float a, float b, float c, float& t1, float& t2);

} // namespace orvanta::numerics
