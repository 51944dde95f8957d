#include "vision/numerics/helpers.h"

#include <cassert>
#include <cstdlib>
#include <new>

namespace orvanta::numerics {

void check(int size1, int size2) { assert(size1 == size2); }

namespace internal {

float* allocateFloats(std::size_t bytes) {
    void* block = std::malloc(bytes);
    // A zero-byte request may legitimately come back null.
    if (block == nullptr && bytes != 0)
        throw std::bad_alloc();
    return static_cast<float*>(block);
}

void releaseFloats(float* block) { std::free(block); }

} // namespace internal

} // namespace orvanta::numerics
