#pragma once

// Normalised cross-correlation of 8x8 grey patches reduced to 5 bits per pixel.
// A block is the 64 bytes of a patch, row after row. Each kernel has a scalar
// twin that states its arithmetic exactly; the vector forms give the same
// results bit for bit, including the 16-bit wrap of the dot-product partial
// sums. Pure functions on caller memory: no state, no allocation.

#include <cstdint>

namespace orvanta::vision::tracking {

// Score in [0, 1) of two patches, each 8 rows of 8 bytes, rows stride bytes
// apart. Flat patches and anti-correlated patches score 0.
float patchNcc8x8(const uint8_t* a, int strideA, const uint8_t* b, int strideB);
float patchNcc8x8Scalar(const uint8_t* a, int strideA, const uint8_t* b, int strideB);

// The score from the sums of two quantised blocks and their dot product.
float patchNccFromSums(uint32_t sumA, uint32_t sumSquaresA, uint32_t sumB, uint32_t sumSquaresB, uint32_t dotProduct);

// Copies the 8 rows of a patch into a 64-byte block.
void copyPatch8x8(uint8_t* block, const uint8_t* source, int stride);

// Quantises count consecutive 64-byte blocks in place (byte >> 3) and writes
// (sum, sum of squares) of each block's quantised values to sums[2 i], sums[2 i + 1].
void quantizePatches64(uint32_t* sums, uint8_t* blocks, uint32_t count);
void quantizePatches64Scalar(uint32_t* sums, uint8_t* blocks, uint32_t count);

// products[i] = dot product of the query block and blocks[i], summed in eight
// 16-bit partial sums (position k into sum k mod 8) that wrap at 2^16, then
// added in 32 bits. Exact for quantised blocks.
void patchDotProducts64(uint32_t* products, const uint8_t* const* blocks, uint32_t count, const uint8_t* query);
void patchDotProducts64Scalar(uint32_t* products, const uint8_t* const* blocks, uint32_t count, const uint8_t* query);

} // namespace orvanta::vision::tracking
