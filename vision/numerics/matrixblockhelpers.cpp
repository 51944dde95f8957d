/*
 * Processes row-major float storage four lanes at a time. Sums, differences and the 4x4 product
 * open a FixedModeScope and then call an out-of-line worker, while copy and transpose do no
 * arithmetic and need no mode. Computed lanes are written with storeResult, moved lanes with
 * storeBits. No state is kept between calls, and no pointer, stride or size is checked.
 */
#include "vision/numerics/matrixblockhelpers.h"

#include <cstddef>

#include "vision/numerics/vectorunit.h"

namespace orvanta::numerics {
namespace {

using vectorunit::broadcast;
using vectorunit::Lanes;
using vectorunit::load;

enum class ElementWise { Add, Subtract };

// Runs inside the fixed vector-unit mode; kept out of line so that no
// arithmetic moves across the mode switches of the caller.
template <ElementWise Op>
__attribute__((noinline)) void combineRows(const float* A, const float* B, float* C, int strideA, int strideB,
                                           int strideC, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; c += 4) {
            const Lanes a = load(A + c);
            const Lanes b = load(B + c);
            vectorunit::storeResult(C + c, Op == ElementWise::Add ? _mm_add_ps(a, b) : _mm_sub_ps(a, b));
        }
        A += strideA;
        B += strideB;
        C += strideC;
    }
}

__attribute__((noinline)) void multiply4x4(const float* A, const float* B, float* C) {
    const Lanes a0 = load(A), a1 = load(A + 4), a2 = load(A + 8), a3 = load(A + 12);
    const Lanes b0 = load(B), b1 = load(B + 4), b2 = load(B + 8), b3 = load(B + 12);
    // Each row: A(i, 0)*B row 0, then the rounded products of rows 1..3 added
    // in order, never fused.
    const auto row = [&](Lanes a) {
        // Starting from the bare product keeps a -0 that adding to +0 would lose. For row 1,
        // column 2 the sum is A[4]*B[2] + A[5]*B[6] + A[6]*B[10] + A[7]*B[14], left to right;
        // regrouping it could change the rounding.
        Lanes sum = _mm_mul_ps(b0, broadcast<0>(a));
        sum = _mm_add_ps(sum, _mm_mul_ps(b1, broadcast<1>(a)));
        sum = _mm_add_ps(sum, _mm_mul_ps(b2, broadcast<2>(a)));
        return _mm_add_ps(sum, _mm_mul_ps(b3, broadcast<3>(a)));
    };
    const Lanes c0 = row(a0), c1 = row(a1), c2 = row(a2), c3 = row(a3);
    vectorunit::storeResult(C, c0);
    vectorunit::storeResult(C + 4, c1);
    vectorunit::storeResult(C + 8, c2);
    vectorunit::storeResult(C + 12, c3);
}

} // namespace

void copyMatrixBlock(const float* src, float* dst, int srcStride, int dstStride, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        // Groups go in ascending order, so a dst slightly ahead of src in the same storage would
        // read floats already overwritten.
        for (int c = 0; c < cols; c += 4)
            vectorunit::storeBits(dst + c, load(src + c));
        src += srcStride;
        dst += dstStride;
    }
}

void addMatrices(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int rows, int cols) {
    // Lives until the function returns, so all of combineRows runs inside it.
    vectorunit::FixedModeScope mode;
    combineRows<ElementWise::Add>(A, B, C, strideA, strideB, strideC, rows, cols);
}

void subtractMatrices(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int rows,
                      int cols) {
    vectorunit::FixedModeScope mode;
    combineRows<ElementWise::Subtract>(A, B, C, strideA, strideB, strideC, rows, cols);
}

void transposeMatrix4x4(const float* src, float* dst) {
    Lanes r0 = load(src), r1 = load(src + 4), r2 = load(src + 8), r3 = load(src + 12);
    // Works on the registers in place: r1 then holds src[1], src[5], src[9], src[13].
    vectorunit::transpose4(r0, r1, r2, r3);
    vectorunit::storeBits(dst, r0);
    vectorunit::storeBits(dst + 4, r1);
    vectorunit::storeBits(dst + 8, r2);
    vectorunit::storeBits(dst + 12, r3);
}

void multiplyMatrix4x4(const float* A, const float* B, float* C) {
    vectorunit::FixedModeScope mode;
    multiply4x4(A, B, C);
}

} // namespace orvanta::numerics
