#pragma once

// The OSID descriptor of a key point: the ranks of the samples of a 16 x 16
// grid turned by the key point's orientation, in eight ordinal levels, pooled
// over 4 x 4 overlapping cells. Descriptors computed here must equal those
// stored in trained "OS" models byte for byte.

#include <cstdint>

namespace orvanta::vision::tracking {

// pixel: the key point in a grey image with rowStride bytes per row and at
// least 11 pixels on every side (scale 1). Entry 32 cellRow + 8 cellColumn +
// level of out; an entry that would be 256 is stored as 0.
void computeOSIDFeature(const uint8_t* pixel, int rowStride, float angle, float scale, uint8_t out[128]);

// The same from a 16 x 16 grid of samples already taken.
void computeOSIDFeatureFromSamples(const uint8_t samples[256], uint8_t out[128]);

// The seven ordinal thresholds of 256 samples (findOrdinalThresholds over
// their cumulative histogram).
void ordinalThresholds(const uint8_t samples[256], int out[7]);

// The seven ordinal thresholds of a cumulative histogram C (C[i] = samples
// of value at most i; 256 samples): out[k - 1] is the smallest i with
// C[i] > 32 k. The search is a tree over the ranks 128, 64, 32, 96, 192, 160,
// 224 that looks for each between its neighbours already found; coarse[m] =
// C[16 m + 15]. Returns the threshold of the node.
int findOrdinalThresholds(const uint16_t C[256], const uint16_t coarse[16], int out[7], int node, int rankBase,
                          int rankSpan, int depth, int maxDepth, int lower = 0, int upper = 255);

} // namespace orvanta::vision::tracking
