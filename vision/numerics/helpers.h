#pragma once

// Small pieces shared by the numerics types: the run-time size marker, the
// size check that guards every sized operation, and the storage rules.

#include <cstddef>

namespace orvanta::numerics {

// Size argument of Vector and Matrix for a dimension fixed at construction.
inline constexpr int Dynamic = -1;

// Fatal when the two sizes differ. Active in every build: a size mismatch is a
// programming error and must never run on into the kernels.
void check(int size1, int size2);

// Single-precision rows are stored padded to a multiple of four floats so that
// the product kernels can load and store whole groups of four.
constexpr int paddedLength(int n) { return (n + 3) & ~3; }

namespace internal {

// Storage of the run-time-sized forms: malloc, released with free. Throws
// std::bad_alloc when a non-empty request fails.
float* allocateFloats(std::size_t bytes);
void releaseFloats(float* block);

// The move assignment of the run-time forms once the sizes are checked: the
// destination's block is released and replaced by the source's, and the
// source is left without a block (it keeps its sizes).
inline void takeBlock(float*& destination, float*& source) {
    if (&destination == &source)
        return;
    releaseFloats(destination);
    destination = source;
    source = nullptr;
}

// Shape handed from an expression to the storage it is evaluated into; fixed
// forms ignore it.
struct Shape {
    int rows;
    int cols;
};

} // namespace internal

} // namespace orvanta::numerics
