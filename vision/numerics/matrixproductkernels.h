#pragma once

// The table of small single-precision matrix-product kernels. Every small
// product in the engine goes through one entry, chosen by shape and layout.
//
// Operands are row-major with row strides in bytes. Rows are read and written
// in whole groups of four floats, so each logical row must be addressable up to
// its length rounded up to a multiple of four; C's padding is overwritten.
//
// Layout code L: 0 C = A*B; 1 C = At*B (A stored transposed); 2 C = A*Bt
// (B stored transposed); 3 the stored C is (A*B)t.
//
// Each element of C is the running single-precision sum over k in increasing
// order, started from the bare first product, every product rounded before it
// is added (never fused). Subnormal operands and results count as zero of the
// same sign and every NaN result is the default NaN (0x7FC00000); each call
// runs in that mode and gives the caller's floating-point mode back. C is only
// written and must not overlap A or B. Entries check nothing.

namespace orvanta::numerics {

using MatrixProductKernel = void(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int M,
                                 int N, int K);

inline constexpr int kNumMatrixProductKernels = 512;

extern MatrixProductKernel* const matrixProductKernels[kNumMatrixProductKernels];

// Entry of the table for an M x N product with inner dimension K in layout L.
// M, N and K must be at least 1.
constexpr int matrixProductKernelIndex(int M, int N, int K, int layout) {
    return 128 * ((M - 1) % 4) + 32 * ((N - 1) % 4) + 8 * ((K - 1) % 4) + 4 * (K <= 4 ? 1 : 0) + layout;
}

} // namespace orvanta::numerics
