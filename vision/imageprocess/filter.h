#pragma once

// Neighbourhood filters: integer convolutions, blurs, 2x2 halving and Sobel
// gradients.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

// The all-ones 3x3 kernel and the 5x5 Gaussian kernel (factor 159).
extern const int32_t kOnes3x3[9];
extern const int32_t kGaussian5x5[25];
constexpr int32_t kGaussian5x5Factor = 159;

// Filter into a caller's buffer of the same size and layout; samples past the
// edges repeat the nearest edge sample.
void copyFiltered3(uint8_t* pDataOut, int outStride, const ViewF<0>& in, const int32_t* kernel, int32_t factor);
void copyFiltered5(uint8_t* pDataOut, int outStride, const ViewF<0>& in, const int32_t* kernel, int32_t factor);

// 3x3 blur; 8-bit images get floor(7 * sum / 64).
void copyBlurred3(uint8_t* pDataOut, int outStride, const ViewF<0>& in);
SharedImage<0, 0> makeBlurred3(const ViewF<0>& image);

SharedImage<0, 0> makeFilteredN(const ViewF<0>& image, const int32_t* aFilt, int32_t factor, int size);
SharedImage<0, 0> makeBlurredGreyscale(const ViewF<0>& image, int windowSize);
SharedImage<0, 0> makeBlurred(const ViewF<0>& image, int size);

// Half-size 8-bit image, rows packed (pitch width / 2); each output is the
// truncated mean of its 2x2 block. Odd last columns and rows are ignored.
void halveImage8(const uint8_t* src, int srcStride, unsigned width, unsigned height, uint8_t* dst);

// Signed 16-bit gradients, one per byte channel; outStride counts int16 elements.
void copySobelX(int16_t* out, int outStride, const ViewF<0>& image);
void copySobelY(int16_t* out, int outStride, const ViewF<0>& image);

} // namespace orvanta::imageprocessing
