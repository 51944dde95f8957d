#pragma once

// The 128-byte orientation-histogram descriptor of OSID and HOG features and
// the distance the clustering index compares them by.

#include <cstdint>

namespace orvanta::vision::tracking {

struct HistogramFeature {
    uint8_t data[128];
};
static_assert(sizeof(HistogramFeature) == 128);

// The sum over the 128 bytes of floor((a - b)^2 / 2), kept to its low 16 bits
// (the thresholds of trained databases were tuned against the wrapped value).
uint16_t histogramDistanceL2(const uint8_t* a, const uint8_t* b);
// The same one byte at a time: the reference of the vector form.
uint16_t histogramDistanceL2Scalar(const uint8_t* a, const uint8_t* b);

struct DistFuncL2 {
    uint16_t operator()(const uint8_t* a, const uint8_t* b) const { return histogramDistanceL2(a, b); }
    uint16_t operator()(const HistogramFeature& a, const HistogramFeature& b) const {
        return histogramDistanceL2(a.data, b.data);
    }
};

} // namespace orvanta::vision::tracking
