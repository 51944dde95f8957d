#pragma once

// Small routines on the same padded single-precision storage as the product
// kernel table, four floats at a time.
//
// The strided helpers take row strides counted in floats (not bytes, unlike the
// product kernels) and process every row in groups of four floats from column
// 0, so each row needs storage up to its length rounded up to a multiple of
// four; the destination's padding floats are overwritten. Each group is read
// completely before it is stored, so the destination may be one of the
// sources (same pointer and stride). Rows and cols must be at least 1.
//
// Sums, differences and products use the kernels' arithmetic: subnormal
// operands and results count as zero and NaN results are the default NaN.
// Copies and transposes move the bits unchanged.

namespace orvanta::numerics {

// dst row r <- src row r for r < rows, columns 0 up to cols rounded up to 4.
void copyMatrixBlock(const float* src, float* dst, int srcStride, int dstStride, int rows, int cols);

// C(r, c) <- A(r, c) + B(r, c) over the same span.
void addMatrices(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int rows, int cols);

// C(r, c) <- A(r, c) - B(r, c) over the same span.
void subtractMatrices(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int rows,
                      int cols);

// Packed 4x4 matrices (16 consecutive floats, row-major). All inputs are read
// before the first store, so dst may be src and C may be A or B.
void transposeMatrix4x4(const float* src, float* dst);

// C <- A*B with the arithmetic of product kernel entry 508.
void multiplyMatrix4x4(const float* A, const float* B, float* C);

} // namespace orvanta::numerics
