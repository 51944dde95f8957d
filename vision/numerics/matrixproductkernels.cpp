#include "vision/numerics/matrixproductkernels.h"

// The entries are instantiated one layout per source
// (matrixproductkernels_layout0.cpp .. _layout3.cpp) from the tile code of
// matrixproductkerneltile.h; this source only lays out the table.

namespace orvanta::numerics {
namespace detail {

template <int E>
void productKernel(const float* A, const float* B, float* C, int strideA, int strideB, int strideC, int M, int N,
                   int K);

} // namespace detail

#define MPK_ENTRIES4(e)                                                                                                \
    &detail::productKernel<(e)>, &detail::productKernel<(e) + 1>, &detail::productKernel<(e) + 2>,                     \
        &detail::productKernel<(e) + 3>
#define MPK_ENTRIES16(e) MPK_ENTRIES4(e), MPK_ENTRIES4((e) + 4), MPK_ENTRIES4((e) + 8), MPK_ENTRIES4((e) + 12)
#define MPK_ENTRIES64(e) MPK_ENTRIES16(e), MPK_ENTRIES16((e) + 16), MPK_ENTRIES16((e) + 32), MPK_ENTRIES16((e) + 48)
#define MPK_ENTRIES256(e) MPK_ENTRIES64(e), MPK_ENTRIES64((e) + 64), MPK_ENTRIES64((e) + 128), MPK_ENTRIES64((e) + 192)

MatrixProductKernel* const matrixProductKernels[kNumMatrixProductKernels] = {MPK_ENTRIES256(0), MPK_ENTRIES256(256)};

} // namespace orvanta::numerics
