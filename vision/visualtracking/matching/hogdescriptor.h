#pragma once

// The HOG descriptor of a key point: gradients over an 18 x 18 grid turned by
// the key point's orientation, pooled into 4 x 4 overlapping cells of 8
// orientation bins with a tent weight, normalised and quantised to bytes.
// Descriptors computed here must equal those stored in trained "HO" models
// byte for byte, so every rounding step is part of the file format.

#include <cstdint>

namespace orvanta::vision::tracking {

// pixel: the key point in a grey image with rowStride bytes per row and at
// least 13 pixels on every side (scale 1). Entry 32 cy + 8 cx + o of out is
// bin o of the cell in block row cy and column cx. A flat patch gives zeros;
// an entry that would be 256 is stored as 0, as trained models hold it.
void computeHOGDescriptor(const uint8_t* pixel, int rowStride, float angle, float scale, uint8_t out[128]);

// The same from an 18 x 18 grid of samples already taken.
void computeHOGDescriptorFromSamples(const uint8_t samples[324], uint8_t out[128]);
// The same without vector instructions: the reference of the vector form.
void computeHOGDescriptorFromSamplesScalar(const uint8_t samples[324], uint8_t out[128]);

} // namespace orvanta::vision::tracking
